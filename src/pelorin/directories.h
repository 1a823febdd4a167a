// The job commands "getStaff", "getEquipments", "importEquipments", "importSI" and "updateAddress".
#pragma once

namespace molvex::pelorin {

class Bridge;

void registerDirectories(Bridge& bridge);

}  // namespace molvex::pelorin
