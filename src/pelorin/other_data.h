// The job commands "sendOtherData".
#pragma once

namespace molvex::pelorin {

class Bridge;

void registerOtherData(Bridge& bridge);

}  // namespace molvex::pelorin
