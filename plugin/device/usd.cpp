#include "device/usd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "device/commands.h"
#include "device/fw_path.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"

// Unlike the scanner's transport, zero-length writes go to the device as they are.
bool Usd::Write(LPVOID lpBuffer, DWORD dwNumberOfBytes, LPVOID)
{
    if (!lpBuffer) return false;
    return TheUsbDriver->Write(static_cast<const BYTE*>(lpBuffer), dwNumberOfBytes) != 0;
}

bool Usd::Read(LPVOID lpBuffer, LPDWORD lpdwNumberOfBytes, LPVOID)
{
    return TheUsbDriver->Read(static_cast<LPBYTE>(lpBuffer), *lpdwNumberOfBytes) != 0;
}

bool Usd::ExpectReply(const BYTE& reply)
{
    BYTE answer = 0;
    DWORD count = 1;
    return Read(&answer, &count, nullptr) && answer == reply;
}

bool Usd::CheckFirmware()
{
    BYTE command[2] = {ESC_PREFIX, EXT_SCN_STATUS_CMD};
    BYTE status[EXT_STATUS_SIZE];
    DWORD count = sizeof status;
    if (!Write(command, sizeof command, nullptr)) return false;
    if (!Read(status, &count, nullptr)) return false;
    if (status[0] & STATUS_FW_RUNNING) return true;
    return UploadFirmware();
}

namespace {

// Reads the image part of the firmware file into image (FW_IMAGE_MAX bytes) and returns its
// used length, or 0 when the file is missing, unreadable or holds no image.
DWORD read_firmware_image(LPBYTE image)
{
    const std::string path = GetFirmwarePath(FW_FILE_NAME);
    // Opened without waiting: a named pipe in its place would hold the open for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.c_str());
        return 0;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "%s: not a regular file\n", path.c_str());
        close(fd);
        return 0;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
        std::perror(path.c_str());
        close(fd);
        return 0;
    }
    // A file without an image is refused here, before the device is asked to take one.
    DWORD n = 0;
    if (info.st_size > static_cast<off_t>(FW_HEADER_SIZE)) {
        const off_t image_size = info.st_size - static_cast<off_t>(FW_HEADER_SIZE);
        n = image_size < static_cast<off_t>(FW_IMAGE_MAX) ? static_cast<DWORD>(image_size)
                                                          : FW_IMAGE_MAX;
        auto* header = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, FW_HEADER_SIZE));
        if (!header || std::fread(header, 1, FW_HEADER_SIZE, file) != FW_HEADER_SIZE ||
            std::fread(image, 1, FW_IMAGE_MAX, file) != n)
            n = 0;
        FreeHeapBlock(Heap_Handle, 0, header);
    }
    std::fclose(file);
    return n;
}

}  // namespace

bool Usd::UploadFirmware()
{
    auto* image = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, FW_IMAGE_MAX));
    if (!image) return false;
    const DWORD n = read_firmware_image(image);
    if (n == 0) {
        FreeHeapBlock(Heap_Handle, 0, image);
        return false;
    }

    // The last used byte carries the checksum of the bytes before it.
    BYTE sum = 0;
    for (DWORD i = 0; i + 1 < n; ++i) sum = static_cast<BYTE>(sum + image[i]);
    image[n - 1] = sum;

    BYTE download[2] = {ESC_PREFIX, FW_DOWNLOAD_CMD};
    BYTE length[4];
    put_le32(length, n);
    bool ok = Write(download, sizeof download, nullptr) && ExpectReply(ACK) &&
              Write(length, sizeof length, nullptr) && (n == 1 || Write(image, n - 1, nullptr)) &&
              Write(image + n - 1, 1, nullptr) && ExpectReply(ACK);
    FreeHeapBlock(Heap_Handle, 0, image);
    if (!ok) return false;

    BYTE start[2] = {ESC_PREFIX, FW_START_CMD};
    BYTE key = FW_START_KEY;
    return Write(start, sizeof start, nullptr) && ExpectReply(ACK) && Write(&key, 1, nullptr) &&
           ExpectReply(ACK);
}
