// The job commands "publicPro" and "removeProt".
#pragma once

namespace molvex::pelorin {

class Bridge;

void registerPublication(Bridge& bridge);

}  // namespace molvex::pelorin
