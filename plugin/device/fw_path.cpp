/*
 * Joins the directory and file name with a slash, without checking that the file exists.
 */
#include "device/fw_path.h"

#include <cstdlib>

#include "device/commands.h"

std::string GetFirmwarePath(const std::string& fw_file_name)
{
    const char* dir = std::getenv(FW_DIR_VARIABLE);
    std::string path = dir ? dir : FW_DEFAULT_DIR;
    path += '/';
    path += fw_file_name;
    return path;
}
