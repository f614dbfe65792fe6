// Main-scan magnification correction: each colour channel is resampled from its own raw
// width to the host's width so that the three channels cover the same part of the
// document. Positions are fixed point with 15 fractional bits (32768 is one raw pixel) and
// are worked out once per scan; a line then costs two reads, a multiply and a shift per
// sample.
#include <cstdint>

#include "pipeline/pipeline.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {

constexpr std::int32_t ONE_PIXEL = 32768;

// Single-channel scans sample the channel the host asked for.
DWORD gray_channel(BYTE color)
{
    if (color == 0x30) return 2;
    if (color == 0x00 || color == 0x20) return 1;
    return 0;
}

// Centre of output pixel j mapped onto the raw line, minus half a raw pixel:
// 32768 * ((j + 0.5) * R / F - 0.5), evaluated as the device driver always has, in
// extended precision and truncated toward zero.
struct Source_Position {
    long double ratio;
    long double offset;
    Source_Position(DWORD raw, DWORD final_size)
        : ratio(static_cast<long double>(std::uint64_t{raw} * ONE_PIXEL) / final_size),
          offset((ratio - ONE_PIXEL) * 0.5L)
    {
    }
    std::int32_t at(DWORD j) const { return static_cast<std::int32_t>(j * ratio + offset); }
};

std::int32_t floor_to_pixel(std::int32_t f) { return f < 0 ? -ONE_PIXEL : f & ~(ONE_PIXEL - 1); }

// A source pixel kept inside the raw line, so that no plan reads outside the line buffer.
std::int64_t inside_line(std::int64_t pixel, std::int64_t raw_pixels)
{
    if (pixel < 0) return 0;
    return pixel >= raw_pixels ? (raw_pixels ? raw_pixels - 1 : 0) : pixel;
}

template <typename T>
bool alloc_table(T*& table, DWORD entries)
{
    table = static_cast<T*>(AllocHeapBlock(Heap_Handle, 0, entries * sizeof(T)));
    return table != nullptr;
}

template <typename T>
void free_table(T*& table)
{
    FreeHeapBlock(Heap_Handle, 0, table);
    table = nullptr;
}

}  // namespace

BOOL Scanner::Zoom_Alloc()
{
    const DWORD entries = Scan_Info.dot_to_use;
    stZoom_Info& z = Zoom_Info;
    bool ok = alloc_table(z.NewPixCtr, entries) && alloc_table(z.FloorNewPixCtr, entries) &&
              alloc_table(z.BufferNum, entries);
    if (ok && Scan_Info.Mono_Discard_0 == 1) ok = alloc_table(z.BufferNumBW, entries);
    if (!ok) {
        Zoom_Free();
        Interpreter_Error = iecNotAllocateMemory;
        return 0;
    }
    return 1;
}

void Scanner::Zoom_Free()
{
    stZoom_Info& z = Zoom_Info;
    free_table(z.NewPixCtr);
    free_table(z.FloorNewPixCtr);
    free_table(z.BufferNum);
    free_table(z.BufferNumBW);
}

BOOL Scanner::Zoom_Setup(const stScanning_Param& Scanning_Param)
{
    stZoom_Info& z = Zoom_Info;
    const BYTE bits = Scan_Info.bit_scan;
    const DWORD pixels = Scan_Info.pixel_to_use;
    const std::int64_t raw_pixels = Scan_Info.pixel_to_L2L;
    if (!z.NewPixCtr || !z.FloorNewPixCtr || !z.BufferNum || z.FinalSize == 0) return 1;

    if (Scan_Info.Mono_Discard_0 == 0) {
        if (bits != 8 && bits != 16) return 1;
        const DWORD sample_bytes = bits / 8;
        for (DWORD i = 0; i < 3; ++i) {
            const Source_Position position(z.RawSize[i], z.FinalSize);
            for (DWORD j = 0; j < pixels; ++j) {
                const DWORD e = 3 * j + i;
                const std::int32_t f = position.at(j);
                z.NewPixCtr[e] = f;
                z.FloorNewPixCtr[e] = floor_to_pixel(f);
                const std::int64_t p =
                    inside_line(z.FloorNewPixCtr[e] / ONE_PIXEL + std::int64_t{z.PadPix[i]},
                                raw_pixels);
                z.BufferNum[e] = static_cast<DWORD>((3 * p + i) * sample_bytes);
            }
        }
        return 1;
    }

    const DWORD c = gray_channel(Scanning_Param.bC_Data_Host);
    const Source_Position position(z.RawSize[c], z.FinalSize);
    if (bits == 8 || bits == 16) {
        const DWORD sample_bytes = bits / 8;
        for (DWORD j = 0; j < pixels; ++j) {
            const std::int32_t f = position.at(j);
            z.NewPixCtr[j] = f;
            z.FloorNewPixCtr[j] = floor_to_pixel(f);
            const std::int64_t p =
                inside_line(z.FloorNewPixCtr[j] / ONE_PIXEL + std::int64_t{z.PadPix[c]},
                                raw_pixels);
            z.BufferNum[j] = static_cast<DWORD>(p * sample_bytes);
        }
    } else if (bits == 1 && z.BufferNumBW) {
        for (DWORD j = 0; j < pixels; ++j) {
            const std::int32_t f = position.at(j);
            z.NewPixCtr[j] = f;
            // Nearest pixel; exactly half rounds toward zero.
            std::int32_t nearest;
            if (f >= 0) {
                nearest = f & ~(ONE_PIXEL - 1);
                if ((f & (ONE_PIXEL - 1)) > ONE_PIXEL / 2) nearest += ONE_PIXEL;
            } else {
                nearest = ((-f) % ONE_PIXEL) <= ONE_PIXEL / 2 ? 0 : -ONE_PIXEL;
            }
            z.FloorNewPixCtr[j] = nearest;
            const std::int64_t h =
                inside_line(nearest / ONE_PIXEL + std::int64_t{z.PadPix[c]}, raw_pixels);
            z.BufferNum[j] = static_cast<DWORD>(h / 8);
            z.BufferNumBW[j] = static_cast<DWORD>(h % 8);
        }
    }
    return 1;
}

BOOL Scanner::Zoom_Line(LPBYTE Buffer, DWORD dwA_Main_Host, DWORD byte_per_line)
{
    const stZoom_Info& z = Zoom_Info;
    if (!z.NewPixCtr || !z.FloorNewPixCtr || !z.BufferNum) return 0;
    LPBYTE temp = Take_Work_Line(byte_per_line);
    if (!temp) return 0;
    // The scan's scratch line holds the last line's bytes: start from zeros as a new one.
    ZeroBytes(temp, byte_per_line);

    const BYTE bits = Scan_Info.bit_scan;
    const bool gray = Scan_Info.Mono_Discard_0 == 1;
    if (bits == 8 || bits == 16) {
        const DWORD entries = gray ? dwA_Main_Host : 3 * dwA_Main_Host;
        const DWORD next = (gray ? 1 : 3) * (bits / 8);
        // The right neighbour of the last raw pixel is that pixel again.
        const DWORD raw_bytes = Scan_Info.pixel_to_L2L * next;
        if (raw_bytes >= next) CopyBytes(Buffer + raw_bytes, Buffer + raw_bytes - next, next);
        for (DWORD e = 0; e < entries; ++e) {
            const LPBYTE left = Buffer + z.BufferNum[e];
            const std::int32_t t = z.NewPixCtr[e] - z.FloorNewPixCtr[e];
            std::int32_t a, b;
            if (bits == 8) {
                a = left[0];
                b = left[next];
            } else {
                a = get_le16(left);
                b = get_le16(left + next);
            }
            const DWORD value = static_cast<DWORD>(a * ONE_PIXEL + t * (b - a)) >> 15;
            if (bits == 8)
                temp[e] = static_cast<BYTE>(value);
            else
                put_le16(temp + 2 * e, static_cast<WORD>(value));
        }
    } else if (bits == 1 && gray && z.BufferNumBW) {
        BYTE built = 0;
        for (DWORD j = 0; j < dwA_Main_Host; ++j) {
            const BYTE bit = (Buffer[z.BufferNum[j]] >> (7 - z.BufferNumBW[j])) & 1;
            built |= static_cast<BYTE>(bit << (7 - (j % 8)));
            if (j % 8 == 7) {
                temp[j / 8] = built;
                built = 0;
            }
        }
    }

    CopyBytes(Buffer, temp, byte_per_line);
    Release_Work_Line(temp);
    return 1;
}
