#pragma once
// The default data folder, shared by the agent's options and the service's log.

#include <string>

namespace voq::sistema {

// "ProgramData" joined with "VOQ Pelumo" (read as UTF-16 on Windows, so that a folder name outside
// the ANSI code page survives). With the variable unset or empty: on Windows the relative folder
// "VOQ Pelumo", on Linux "/var/lib/voq-pelumo", the system's place for a service's state.
std::string pastaDados();

}  // namespace voq::sistema
