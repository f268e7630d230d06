#include "json_out.h"

#include <nlohmann/json.hpp>

namespace pkm::tools {

struct Json::Value {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
};

Json::Json() : value_(std::make_unique<Value>()) {}
Json::~Json() = default;
Json::Json(const Json& other) : value_(std::make_unique<Value>(*other.value_)) {}
Json& Json::operator=(const Json& other) {
    *value_ = *other.value_;
    return *this;
}

Json& Json::str(const std::string& k, const std::string& v) {
    value_->v[k] = v;
    return *this;
}

Json& Json::num(const std::string& k, long v) {
    value_->v[k] = v;
    return *this;
}

Json& Json::boolean(const std::string& k, bool v) {
    value_->v[k] = v;
    return *this;
}

Json& Json::null(const std::string& k) {
    value_->v[k] = nullptr;
    return *this;
}

Json& Json::obj(const std::string& k, const Json& v) {
    value_->v[k] = v.value_->v;
    return *this;
}

Json& Json::list(const std::string& k, const std::vector<Json>& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const Json& j : items) a.push_back(j.value_->v);
    value_->v[k] = a;
    return *this;
}

Json& Json::numbers(const std::string& k, const std::vector<int>& items) {
    value_->v[k] = items;
    return *this;
}

Json& Json::merge(const Json& other) {
    for (const auto& [k, v] : other.value_->v.items()) value_->v[k] = v;
    return *this;
}

bool Json::empty() const { return value_->v.empty(); }

std::string Json::text() const {
    return value_->v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pkm::tools
