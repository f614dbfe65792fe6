// libjpeg's compressor, one image at a time, into a file or into memory (for a PDF page).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/client.h"

namespace quorvel::scan {

class JpegEncoder {
public:
    // `what` names the image in messages ("the JPEG image").
    JpegEncoder(int quality, std::string what);
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Into `file`, or into memory when it is null. One-bit lines become black and white in
    // 8 bits; 16 bits are refused. Throws HostError.
    void start(std::FILE* file, const host::PageFormat& format);
    void write(const std::uint8_t* lines, std::size_t count);
    void finish();
    // The image finished in memory, handed over: release it with std::free.
    std::pair<unsigned char*, unsigned long> take_image();

    struct State;  // libjpeg's, kept out of this header

private:
    [[noreturn]] void fail();

    std::unique_ptr<State> state_;
    int quality_;
    std::string what_;
    host::PageFormat format_;
    std::vector<std::uint8_t> expanded_;
};

}  // namespace quorvel::scan
