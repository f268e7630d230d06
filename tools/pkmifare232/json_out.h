// The tool's --json output: one object per run, members in the order they
// are added. Text is always valid UTF-8: bytes that are not (a file name
// can hold any) become U+FFFD.
#ifndef PKM_TOOLS_PKMIFARE232_JSON_OUT_H
#define PKM_TOOLS_PKMIFARE232_JSON_OUT_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pkm::tools {

class Json {
public:
    Json& str(const std::string& k, const std::string& v) { return set(k, v); }
    Json& num(const std::string& k, long v) { return set(k, v); }
    Json& boolean(const std::string& k, bool v) { return set(k, v); }
    Json& obj(const std::string& k, const Json& v) { return set(k, v.value_); }
    Json& list(const std::string& k, const std::vector<Json>& items);
    Json& numbers(const std::string& k, const std::vector<int>& items) { return set(k, items); }
    // Members of `other` after this one's.
    Json& merge(const Json& other);
    bool empty() const { return value_.empty(); }
    std::string text() const;

private:
    template <typename T>
    Json& set(const std::string& k, const T& v) {
        value_[k] = v;
        return *this;
    }
    nlohmann::ordered_json value_ = nlohmann::ordered_json::object();
};

}  // namespace pkm::tools

#endif
