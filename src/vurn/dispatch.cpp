#include "vurn/dispatch.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/parser.h"
#include "cli/table.h"
#include "live/commune.h"
#include "live/context_commands.h"
#include "live/fork.h"
#include "live/listings.h"
#include "live/pick_spec_command.h"
#include "live/signoff.h"
#include "vurn/doctor.h"
#include "vurn/message_hooks.h"
#include "vurn/perch_commands.h"
#include "vurn/poll.h"
#include "vurn/ring.h"
#include "vurn/send.h"

namespace vurn {
namespace {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report_not_built(std::string_view name) {
  write(stderr, "vurn: '" + std::string(name) + "' is not built yet\n");
  return 2;
}

/// A top-level command whose handler does not exist yet.
template <class C>
int not_built(const C&) {
  return report_not_built(cli::command_name<C>());
}

/// A `live` subcommand whose handler does not exist yet.
template <class C>
int live_not_built(const C&) {
  return report_not_built("live " + std::string(cli::live_command_name<C>()));
}

/// One entry per `live` subcommand; wiring a handler replaces its line.
struct LiveDispatch {
  int operator()(const cli::live::Start& c) const { return live_not_built(c); }
  int operator()(const cli::live::Stop& c) const { return live::run_live_stop(c); }
  int operator()(const cli::live::List& c) const { return live::run_live_list(c); }
  int operator()(const cli::live::Commune& c) const { return live::run_live_commune(c); }
  int operator()(const cli::live::PulseWait& c) const { return live_not_built(c); }
  int operator()(const cli::live::ListPsyches& c) const { return live::run_live_list_psyches(c); }
  int operator()(const cli::live::ContextSave& c) const { return live::run_live_context_save(c); }
  int operator()(const cli::live::PsycheDownload& c) const { return live::run_live_psyche_download(c); }
  int operator()(const cli::live::ClearPsyche& c) const { return live::run_live_clear_psyche(c); }
  int operator()(const cli::live::Revive& c) const { return live_not_built(c); }
  int operator()(const cli::live::BootSpine& c) const { return live_not_built(c); }
  int operator()(const cli::live::Signoff& c) const { return live::run_live_signoff(c); }
  int operator()(const cli::live::AmendSignoff& c) const { return live::run_live_amend_signoff(c); }
  int operator()(const cli::live::Fork& c) const { return live::run_live_fork(c); }
  int operator()(const cli::live::PickSpec& c) const { return live::run_live_pick_spec(c); }
};

/// One entry per top-level command; wiring a handler replaces its line.
struct Dispatch {
  int operator()(const cli::Setup& c) const { return run_setup(c); }
  int operator()(const cli::Poll& c) const { return run_poll(c); }
  int operator()(const cli::Send& c) const { return run_send(c); }
  int operator()(const cli::Ring& c) const { return run_ring(c); }
  int operator()(const cli::List& c) const { return run_list(c); }
  int operator()(const cli::Whoami& c) const { return run_whoami(c); }
  int operator()(const cli::Stop& c) const { return run_stop(c); }
  int operator()(const cli::CleanupSession& c) const { return not_built(c); }
  int operator()(const cli::KwtSetup& c) const { return run_kwt_setup(c); }
  int operator()(const cli::Reboot& c) const { return run_reboot(c); }
  int operator()(const cli::Signoff& c) const { return live::run_signoff(c); }
  int operator()(const cli::Stash& c) const { return live::run_stash(c); }
  int operator()(const cli::Reply& c) const { return run_reply(c); }
  int operator()(const cli::SessionResume& c) const { return not_built(c); }
  int operator()(const cli::PluginSessionStart& c) const { return not_built(c); }
  int operator()(const cli::Live& c) const { return std::visit(LiveDispatch{}, c.command); }
  int operator()(const cli::NewAlarm& c) const { return not_built(c); }
  int operator()(const cli::HookSubagentStart&) const { return run_subagent_hook(); }
  int operator()(const cli::HookSubagentStop&) const { return run_subagent_hook(); }
  int operator()(const cli::ListWorking& c) const { return run_list_working(c); }
  int operator()(const cli::PsycheWrapper& c) const { return not_built(c); }
  int operator()(const cli::SpineWrapper& c) const { return not_built(c); }
  int operator()(const cli::TouchWrapper& c) const { return not_built(c); }
  int operator()(const cli::HookCheck&) const {
    return run_message_hook(MessageHookEvent::PreToolUse);
  }
  int operator()(const cli::HookIdle& c) const { return not_built(c); }
  int operator()(const cli::HookPrompt&) const {
    return run_message_hook(MessageHookEvent::UserPromptSubmit);
  }
  int operator()(const cli::Doctor& c) const { return run_doctor(c); }
  int operator()(const cli::EchoCommune& c) const { return not_built(c); }
};

}  // namespace

int run(const std::vector<std::string>& args) {
  cli::ParseOutcome parsed = cli::parse(args);
  if (const auto* text = std::get_if<cli::PrintText>(&parsed)) {
    write(stdout, text->text);
    return 0;
  }
  if (const auto* failed = std::get_if<cli::ParseError>(&parsed)) {
    write(stderr, "vurn: error: " + failed->message + "\n");
    return 2;
  }
  const cli::Cli& root = std::get<cli::Cli>(parsed);
  if (!root.command) {
    // No command line that passes the parser gets here; show the root help.
    const cli::CommandSpec* path[] = {&cli::root_command()};
    write(stdout, cli::render_help(path));
    return 0;
  }
  return std::visit(Dispatch{}, *root.command);
}

}  // namespace vurn
