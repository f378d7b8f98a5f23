/*
 * Runs the sign-in and unregistration commands as console dialogues on standard input and output.
 * Login takes one of two routes, chosen by an environment variable, and reports success once the
 * credentials step has succeeded. Failures go through one helper that ends the process, so a
 * normal return means exit code 0.
 */
#include "korvane/cmd/korvane/login_command.h"

#include <iostream>

#include <fmt/format.h>

#include "common/log.h"
#include "korvane/cmd/korvane/cli.h"
#include "korvane/internal/oauth/local.h"
#include "korvane/internal/oauth/oauth.h"

namespace korvane::cmd {

namespace {

// The prompts are out already; the fatal line must not overtake them.
template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  std::cout.flush();
  common::Fatalf(f, std::forward<Args>(args)...);
}

}  // namespace

int login(const std::string& hub) {
  // A non-empty value selects the OAuth route, where the token is saved here as a separate step
  // that can fail after a good login; `hub` plays no part in it.
  if (!ProcessGetenv("QUORLIN_CLIENT_ID").empty()) {
    auto r = oauth::DoLogin(oauth::DefaultConfig(), std::cout);
    if (!r.ok()) fatal("login failed: {}", r.error());
    std::string path = oauth::TokenFilePath();
    if (auto e = oauth::Save(*r, path)) fatal("save token: {}", e);
    std::cout << "Login successful! userId=" << r->UserID << "\nToken saved to: " << path << "\n";
    std::cout.flush();
    return 0;
  }
  auto a = oauth::DoLocalLogin(hub, std::cin, std::cout);
  if (!a.ok()) fatal("login failed: {}", a.error());
  std::cout << "\nRegistered successfully!\n  userId: " << a->UserID << "\nSaved to: " << oauth::LocalAuthFilePath()
            << "\n\nCredentials will be used automatically by 'korvane start'.\n";
  std::cout.flush();
  return 0;
}

int logout(const std::string& hub) {
  if (auto e = oauth::DoLocalLogout(hub, std::cin, std::cout)) fatal("logout failed: {}", e);
  std::cout << "Unregistered successfully.\n";
  std::cout.flush();
  return 0;
}

}  // namespace korvane::cmd
