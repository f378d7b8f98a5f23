#pragma once
// `korvane login` and `korvane logout`: sign-in or hub registration, and unregistration, with
// what they print around them. Fatal errors end the process.
#include <string>

namespace korvane::cmd {

int login(const std::string& hub);
int logout(const std::string& hub);

}  // namespace korvane::cmd
