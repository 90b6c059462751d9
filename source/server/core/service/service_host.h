// The service host of rilodb on Linux: the service manager is systemd. Installing writes a unit
// file (Type=notify) into the unit directory and enables it; removing stops, disables and
// deletes it; a start without a command word runs the server as the service, telling systemd
// when it is ready and when it stops. Outside systemd such a start fails, as a console start of
// a service must. systemctl runs from PATH with an argument vector, never through a shell.
//
// The unit directory is RILODB_UNIT_DIR from the environment, else /etc/systemd/system. A unit
// file carries a first line that marks it as ours; install never overwrites and uninstall never
// deletes a unit without it.
// Threads: the install and delete functions run in the main thread; the readiness notices may
// come from the listener's thread.  Layer: server/core (rilodb only).
#pragma once

#include <string>
#include <string_view>

namespace rilo::server {

// Error numbers the host records (RILOWIN_GETLASTERROR); others are the system's errno values.
inline constexpr int kErrNotUnderServiceManager = 1063;
inline constexpr int kErrServiceExists = 1073;
inline constexpr int kErrServiceMissing = 1060;
inline constexpr int kErrInvalidServiceName = 123;

// The first line of every unit file the host writes.
inline constexpr std::string_view kUnitMarker = "# Written by rilodb install (RiloDBx)";

// Runs the start function as the service (here STARTSERVER) when started by systemd; false with
// the error recorded when not. A non-empty service name replaces the current one.
bool RILO_SERVICESTART(std::string_view start_function, std::string_view service_name);
// Writes and enables the unit; true on success.
bool RILO_SERVICEINSTALL(std::string_view description, std::string_view service_name,
                         std::string_view ini_name);
// Stops, disables and deletes the unit; true on success.
bool RILO_SERVICEDELETE(std::string_view service_name);
// The last error number a host function recorded (0 when none).
int RILOWIN_GETLASTERROR();

// Whether a name is a valid service name (the characters systemd allows in a unit name).
bool rilo_ValidServiceName(std::string_view name);
// The unit file text for a program path and ini file (exposed for tests).
std::string rilo_UnitFileText(std::string_view description, std::string_view program,
                              std::string_view ini_path);
// Runs systemctl with the given arguments; its exit status (-1 when it could not run).
int rilo_RunSystemctl(std::initializer_list<std::string_view> args);

// Installs the host into the start-up hooks and registers its functions; rilodb's main calls
// it before rilo_Run.
void rilo_InstallServiceHost();

}  // namespace rilo::server
