// The service's configuration: which tables the file may hold and who reads
// each. A component adds its table with one line in service_config.cpp.
#pragma once

#include "config/settings.h"

namespace calvendra::service {

const config::Schema &service_schema();

// Defaults, the file, the command line; throws config::Error on any mistake.
config::Settings load_service_settings(const config::CommandLine &command_line);

}  // namespace calvendra::service
