#pragma once
/// Moves a session to the newest installed version of the plugin and brings
/// the user's settings file in step with it.
namespace vurn::hooks {

/// Points the session at the newest installed version of the program.
void version_trampoline();
/// Writes `VURN` and `LIVE` into the "env" object of the user's `settings.json`.
void sync_settings_json();

}  // namespace vurn::hooks
