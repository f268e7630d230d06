// The tool's --json output: one object per run, members in the order they
// are added. Text is always valid UTF-8: bytes that are not (a file name
// can hold any) become U+FFFD. The JSON library stays inside json_out.cpp,
// so that the command files do not compile it each.
#ifndef PKM_TOOLS_PKMIFARE232_JSON_OUT_H
#define PKM_TOOLS_PKMIFARE232_JSON_OUT_H

#include <memory>
#include <string>
#include <vector>

namespace pkm::tools {

class Json {
public:
    Json();
    ~Json();
    Json(const Json& other);
    Json& operator=(const Json& other);

    Json& str(const std::string& k, const std::string& v);
    Json& num(const std::string& k, long v);
    Json& boolean(const std::string& k, bool v);
    // "None": a member that is there, with the value null.
    Json& null(const std::string& k);
    Json& obj(const std::string& k, const Json& v);
    Json& list(const std::string& k, const std::vector<Json>& items);
    Json& numbers(const std::string& k, const std::vector<int>& items);
    // Members of `other` after this one's.
    Json& merge(const Json& other);
    bool empty() const;
    std::string text() const;

private:
    struct Value;
    std::unique_ptr<Value> value_;
};

}  // namespace pkm::tools

#endif
