#pragma once
// URL query and form bodies as Go's net/url reads and writes them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::net {

// Name and value pairs in their order.
using Form = std::vector<std::pair<std::string, std::string>>;

// "+" is a blank; a bad "%" escape gives nothing.
std::optional<std::string> QueryUnescape(std::string_view s);
// Letters, digits and "-_.~" as they are, a blank as "+", every other byte as %XX.
std::string QueryEscape(std::string_view s);
// Pairs split at "&"; one holding ";" or a bad escape is left out.
Form ParseQuery(std::string_view query);
// The first value of `key`; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);
// Sorted by name (values of one name keep their order), escaped, joined with "&".
std::string EncodeForm(Form f);
// Replaces every value of `key` with one.
void SetFormValue(Form& f, const std::string& key, std::string value);

}  // namespace common::net
