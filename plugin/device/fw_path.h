// Where the firmware file lives: $VELTA_FW_DIR (also when empty) or the default directory.
#pragma once

#include <string>

std::string GetFirmwarePath(const std::string& fw_file_name);
