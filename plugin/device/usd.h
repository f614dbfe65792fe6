// Firmware loading: run during int_init, before the scanner object talks to the device.
#pragma once

#include "platform/types.h"

class Usd {
public:
    bool Write(LPVOID lpBuffer, DWORD dwNumberOfBytes, LPVOID lpDummy);
    bool Read(LPVOID lpBuffer, LPDWORD lpdwNumberOfBytes, LPVOID lpDummy);
    bool ExpectReply(const BYTE& reply);
    // Uploads the firmware file when the device reports that none is running.
    bool CheckFirmware();
    bool UploadFirmware();
};
