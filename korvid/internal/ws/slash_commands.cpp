/*
 * Answers system.slash_commands with a fixed command table chosen by the agent's provider. The
 * handler turns an agent id into a provider name, the name is trimmed and lower-cased, and the
 * profile found under it picks one of three static tables. A missing or unknown agent leaves the
 * name empty and follows the same path, so the handler has no error branch. Tables are handed out
 * by value, so a caller may change its copy without touching later answers.
 */
#include "korvid/internal/ws/slash_commands.h"

#include <cctype>

#include "korvid/internal/provider/provider.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

// The tables are built on first use: start-up (and `korvid version`) pays nothing for them.
const std::vector<slashCommand>& hermesSlashCommands() {
  // A function-local static is initialised once even when several threads make the first call, and
  // it lives until exit, so the returned reference stays valid.
  static const std::vector<slashCommand> t = {
    {"/help", "查看帮助"},
    {"/status", "查看状态"},
    {"/clear", "清空当前会话"},
  };
  return t;
}

const std::vector<slashCommand>& openCodeSlashCommands() {
  static const std::vector<slashCommand> t = {
    {"/help", "查看帮助"},
    {"/model", "切换模型"},
    {"/models", "列出可用模型"},
    {"/agents", "查看 agents"},
    {"/permissions", "查看权限模式"},
    {"/status", "查看状态"},
    {"/clear", "清除当前对话"},
    {"/mcp", "管理 MCP 服务器"},
    {"/memory", "管理记忆"},
    {"/config", "查看/修改配置"},
    {"/session", "管理会话"},
    {"/stats", "查看使用统计"},
    {"/export", "导出会话数据"},
    {"/import", "导入会话数据"},
    {"/plugin", "安装插件"},
    {"/upgrade", "升级 opencode"},
    {"/db", "数据库工具"},
    {"/providers", "管理 AI 服务商"},
    {"/agent", "管理 agents"},
    {"/github", "管理 GitHub"},
    {"/pr", "获取 GitHub PR"},
    {"/serve", "启动无界面服务器"},
    {"/web", "启动 Web 界面"},
    {"/debug", "调试工具"},
    {"/attach", "附加到运行中的服务器"},
  };
  return t;
}

const std::vector<slashCommand>& defaultSlashCommands() {
  static const std::vector<slashCommand> t = {
    {"/help", "获取帮助信息"},
    {"/clear", "清除当前对话"},
    {"/compact", "压缩对话上下文"},
    {"/status", "查看当前状态"},
    {"/model", "切换模型"},
    {"/cost", "查看 token 使用量"},
    {"/doctor", "诊断连接问题"},
    {"/review", "审查代码变更"},
    {"/init", "初始化 CLAUDE.md"},
    {"/terminal-setup", "终端设置"},
    {"/memory", "管理记忆"},
    {"/bug", "报告 bug"},
    {"/login", "登录账户"},
    {"/logout", "登出账户"},
    {"/fast", "切换快速模式"},
    {"/commit", "生成 commit"},
    {"/plan", "进入规划模式"},
    {"/mcp", "管理 MCP 服务器"},
    {"/permissions", "管理权限"},
    {"/config", "查看/修改配置"},
    {"/btw", "快速补充说明 / by the way"},
    {"/undo", "撤销最后一次编辑"},
    {"/redo", "重做最后一次编辑"},
    {"/pr", "创建 Pull Request"},
    {"/search", "搜索代码库"},
    {"/explain", "解释选中代码"},
    {"/fix", "修复当前文件问题"},
    {"/test", "生成或运行测试"},
    {"/simplify", "审查并简化代码"},
    {"/loop", "循环执行命令"},
    {"/skill", "调用内置技能"},
    {"/keybindings-help", "键盘快捷键帮助"},
  };
  return t;
}

Outcome systemSlashCommands(handler& h, const RPCRequest& req, const SlashCommandsParams& p) {
  std::string provider;
  if (!p.agentId.empty()) {
    if (auto a = h.server->manager().Get(p.agentId)) provider = a->Provider();
  }
  json::Array commands;
  for (const slashCommand& c : defaultSlashCommandsForProvider(provider)) {
    json::Object o;
    o["command"] = c.command;
    o["description"] = c.description;
    commands.push_back(std::move(o));
  }
  json::Object result;
  // The lookup above gets the raw name and normalises it itself; the reply needs its own call, so
  // a stored " OpenCode\t" is reported as "opencode".
  result["provider"] = normalizeProviderName(provider);
  result["commands"] = std::move(commands);
  return okOutcome(req, std::move(result));
}

}  // namespace

std::string normalizeProviderName(std::string_view provider) {
  // The cast matters: a plain char may be negative for non-ASCII bytes, and std::isspace is
  // undefined for such values.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!provider.empty() && space(provider.front())) provider.remove_prefix(1);
  while (!provider.empty() && space(provider.back())) provider.remove_suffix(1);
  std::string out(provider);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<slashCommand> defaultSlashCommandsForProvider(std::string_view provider) {
  // The switch has no default label, so a compiler with enum warnings on can point here when a set
  // is added. Claude breaks out to the shared return below, where an unlisted value would land
  // too.
  switch (provider::GetProfile(normalizeProviderName(provider)).Commands) {
    case provider::SlashCommandSet::Hermes:
      return hermesSlashCommands();
    case provider::SlashCommandSet::OpenCode:
      return openCodeSlashCommands();
    case provider::SlashCommandSet::Claude:
      break;
  }
  return defaultSlashCommands();
}

void registerSlashCommandMethods(MethodMap& t) {
  // The key is the method name clients send; the handler takes typed parameters, so it is wrapped
  // by withParams rather than stored directly.
  t["system.slash_commands"] = withParams<SlashCommandsParams>(systemSlashCommands);
}

}  // namespace korvid::ws
