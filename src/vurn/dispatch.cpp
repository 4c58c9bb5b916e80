#include "vurn/dispatch.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/parser.h"
#include "cli/table.h"
#include "hooks/hook_input.h"
#include "store/env_names.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/one_line.h"
#include "util/process.h"
#include "vurn/cleanup.h"
#include "vurn/command_result.h"
#include "vurn/doctor.h"
#include "vurn/echo_commune.h"
#include "vurn/hook_idle.h"
#include "vurn/live_commands.h"
#include "vurn/message_hooks.h"
#include "vurn/new_alarm.h"
#include "vurn/perch_commands.h"
#include "vurn/poll.h"
#include "vurn/psyche_wrapper.h"
#include "vurn/ring.h"
#include "vurn/send.h"
#include "vurn/session_hooks.h"

namespace vurn {
namespace {

/// The exit status of each kind of fault.
int exit_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::usage:
    case ErrorKind::bad_perch_id:
    case ErrorKind::bad_agent_id: return 2;
    case ErrorKind::not_found:
    case ErrorKind::no_own_perch:
    case ErrorKind::data_home:
    case ErrorKind::busy:
    case ErrorKind::failed: break;
  }
  return 1;
}

/// The one place where an error becomes a line on standard error and an exit
/// status.
int report(const Error& error) {
  (void)util::write_line(stderr, util::one_line(error.message));
  return exit_code(error.kind);
}

int finish(const CommandResult& result) { return result ? *result : report(result.error()); }

/// A hook never fails its session: whatever its handler meets, it exits 0,
/// and a reader gone from its standard output only fails the write.
template <class Body>
int hook(Body&& body) {
  util::ignore_broken_pipe();
  try {
    // The echo-commune summariser is a Claude Code session of its own: our
    // hooks do nothing in it (they would otherwise take the Self's messages
    // or mark its idle), they only take their input.
    if (const auto guard = util::env_utf8(common::ECHO_COMMUNE_ENV); guard && !guard->empty()) {
      (void)hooks::read_hook_input();
      return 0;
    }
    (void)std::forward<Body>(body)();
  } catch (...) {
    // Nothing to report to: the session must go on.
  }
  return 0;
}

/// One entry per `live` subcommand; wiring a handler replaces its line.
struct LiveDispatch {
  int operator()(const cli::live::Start& c) const { return finish(live::run_live_start(c)); }
  int operator()(const cli::live::Stop& c) const { return finish(live::run_live_stop(c)); }
  int operator()(const cli::live::List& c) const { return finish(live::run_live_list(c)); }
  int operator()(const cli::live::Commune& c) const { return finish(live::run_live_commune(c)); }
  int operator()(const cli::live::PulseWait& c) const {
    return finish(live::run_live_pulse_wait(c));
  }
  int operator()(const cli::live::ListPsyches& c) const {
    return finish(live::run_live_list_psyches(c));
  }
  int operator()(const cli::live::ContextSave& c) const {
    return finish(live::run_live_context_save(c));
  }
  int operator()(const cli::live::PsycheDownload& c) const {
    return finish(live::run_live_psyche_download(c));
  }
  int operator()(const cli::live::ClearPsyche& c) const {
    return finish(live::run_live_clear_psyche(c));
  }
  int operator()(const cli::live::Revive& c) const { return finish(live::run_live_revive(c)); }
  int operator()(const cli::live::BootSpine& c) const {
    return finish(live::run_live_boot_spine(c));
  }
  int operator()(const cli::live::Signoff& c) const { return finish(live::run_live_signoff(c)); }
  int operator()(const cli::live::AmendSignoff& c) const {
    return finish(live::run_live_amend_signoff(c));
  }
  int operator()(const cli::live::Fork& c) const { return finish(live::run_live_fork(c)); }
  int operator()(const cli::live::PickSpec& c) const { return finish(live::run_live_pick_spec(c)); }
};

/// One entry per top-level command; wiring a handler replaces its line.
struct Dispatch {
  int operator()(const cli::Setup& c) const { return finish(run_setup(c)); }
  int operator()(const cli::Poll& c) const { return finish(run_poll(c)); }
  int operator()(const cli::Send& c) const { return finish(run_send(c)); }
  int operator()(const cli::Ring& c) const { return finish(run_ring(c)); }
  int operator()(const cli::List& c) const { return finish(run_list(c)); }
  int operator()(const cli::Whoami& c) const { return finish(run_whoami(c)); }
  int operator()(const cli::Stop& c) const { return finish(run_stop(c)); }
  int operator()(const cli::CleanupSession& c) const {
    return hook([&] { return run_cleanup_session(c); });
  }
  int operator()(const cli::KwtSetup& c) const { return finish(run_kwt_setup(c)); }
  int operator()(const cli::Reboot& c) const { return finish(run_reboot(c)); }
  int operator()(const cli::Signoff& c) const { return finish(live::run_signoff(c)); }
  int operator()(const cli::Stash& c) const { return finish(live::run_stash(c)); }
  int operator()(const cli::Reply& c) const { return finish(run_reply(c)); }
  int operator()(const cli::SessionResume&) const { return hook(run_session_resume); }
  int operator()(const cli::PluginSessionStart&) const { return hook(run_plugin_session_start); }
  int operator()(const cli::Live& c) const { return std::visit(LiveDispatch{}, c.command); }
  int operator()(const cli::NewAlarm& c) const { return finish(run_new_alarm(c)); }
  int operator()(const cli::HookSubagentStart&) const { return hook(run_subagent_hook); }
  int operator()(const cli::HookSubagentStop&) const { return hook(run_subagent_hook); }
  int operator()(const cli::ListWorking& c) const { return finish(run_list_working(c)); }
  int operator()(const cli::PsycheWrapper& c) const { return finish(run_psyche_wrapper(c)); }
  int operator()(const cli::SpineWrapper& c) const { return finish(live::run_spine_wrapper(c)); }
  int operator()(const cli::TouchWrapper& c) const { return finish(live::run_touch_wrapper(c)); }
  int operator()(const cli::HookCheck&) const {
    return hook([] { return run_message_hook(hooks::MessageHookEvent::PreToolUse); });
  }
  int operator()(const cli::HookIdle&) const { return hook(run_hook_idle); }
  int operator()(const cli::HookPrompt&) const {
    return hook([] { return run_message_hook(hooks::MessageHookEvent::UserPromptSubmit); });
  }
  int operator()(const cli::Doctor& c) const { return finish(run_doctor(c)); }
  int operator()(const cli::EchoCommune& c) const { return finish(run_echo_commune(c)); }
};

int run_parsed(const std::vector<std::string>& args) {
  cli::ParseOutcome parsed = cli::parse(args);
  if (const auto* text = std::get_if<cli::PrintText>(&parsed)) {
    (void)util::write_stream(stdout, text->text);
    return 0;
  }
  if (const auto* failed = std::get_if<cli::ParseError>(&parsed)) {
    return report({ErrorKind::usage, "vurn: error: " + failed->message});
  }
  const cli::Cli& root = std::get<cli::Cli>(parsed);
  if (!root.command) {
    // No command line that passes the parser gets here; show the root help.
    const cli::CommandSpec* path[] = {&cli::root_command()};
    (void)util::write_stream(stdout, cli::render_help(path));
    return 0;
  }
  return std::visit(Dispatch{}, *root.command);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // The last barrier: an exception nothing below caught still ends the run
  // with one line, not with an abort.
  try {
    return run_parsed(args);
  } catch (const std::exception& e) {
    (void)util::write_line(stderr, "vurn: " + util::one_line(e.what()));
  } catch (...) {
    (void)util::write_line(stderr, "vurn: unexpected error");
  }
  return 1;
}

}  // namespace vurn
