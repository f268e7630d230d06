#include "pkmifare232/json_out.h"

namespace pkm::tools {

Json& Json::list(const std::string& k, const std::vector<Json>& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const Json& j : items) a.push_back(j.value_);
    return set(k, a);
}

Json& Json::merge(const Json& other) {
    for (const auto& [k, v] : other.value_.items()) value_[k] = v;
    return *this;
}

std::string Json::text() const {
    return value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pkm::tools
