// Per-line conversions from the pipeline's colour lines to the host's formats and the 2:1
// software averaging. Every conversion works in place with forward-only writes unless it needs a temporary line.
#include "pipeline/channel_lanes.h"
#include "pipeline/conversion.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "scanner.h"

DWORD kept_channel(BYTE color)
{
    if (color == 0x10) return 0;
    if (color == 0x30) return 2;
    return 1;
}

BOOL Extract_Color(LPBYTE data, DWORD pixel_to_store, BYTE color, BYTE bit_no)
{
    const DWORD k = kept_channel(color);
    if (bit_no == 8) channel_kernels().samples_8.extract(data, data, pixel_to_store, k);
    if (bit_no == 16) channel_kernels().samples_16.extract(data, data, pixel_to_store, k);
    return 1;
}

BOOL Merge_To_Gray(const stScanning_Param& Scanning_Param, DWORD pixel, BYTE data_len,
                   LPBYTE input, LPBYTE output)
{
    // Green weighs three times: (R + 3G + B) / 5, truncating.
    if (data_len > 8) {
        for (DWORD i = 0; i < pixel; ++i) {
            const BYTE* p = input + 6 * i;
            DWORD sum = DWORD{get_le16(p)} + 3 * DWORD{get_le16(p + 2)} + get_le16(p + 4);
            put_le16(output + 2 * i, static_cast<WORD>(sum / 5));
        }
    } else {
        channel_kernels().merge_gray_8(input, output, pixel);
    }
    if (data_len == 1) Threshold_To_Bits(pixel, Scanning_Param.Threshold, output, input);
    return 1;
}

BOOL Threshold_To_Bits(DWORD pixel, BYTE threshold, const BYTE* input, LPBYTE output)
{
    // Only whole groups of 8 are written; a trailing partial group is left alone.
    channel_kernels().threshold_bits(input, output, pixel, threshold);
    return 1;
}

BOOL Scanner::Pixels_To_Planes(LPBYTE data, DWORD pixel)
{
    LPBYTE temp = Take_Work_Line(3 * pixel);
    if (!temp) return 0;
    for (DWORD c = 0; c < 3; ++c)
        channel_kernels().samples_8.extract(data, temp + c * pixel, pixel, c);
    CopyBytes(data, temp, 3 * pixel);
    Release_Work_Line(temp);
    return 1;
}

BOOL Scanner::Pixels_To_Planes_16(LPBYTE data, DWORD pixel)
{
    LPBYTE temp = Take_Work_Line(6 * pixel);
    if (!temp) return 0;
    for (DWORD c = 0; c < 3; ++c)
        channel_kernels().samples_16.extract(data, temp + 2 * c * pixel, pixel, c);
    CopyBytes(data, temp, 6 * pixel);
    Release_Work_Line(temp);
    return 1;
}

BOOL Scanner::SW_Average(const stScanning_Param& Scanning_Param, LPBYTE data)
{
    if (Scanning_Param.SW_Ave_factor == 100000) return 1;
    if (Scanning_Param.SW_Ave_factor != 50000) return 0;
    const BYTE bits = Scan_Info.bit_scan;
    if (bits != 8 && bits != 16) return 0;

    // In place: output pixel p is written where its inputs 2p and 2p + 1 have been read.
    const DWORD channels = (Scanning_Param.bC_Data & 0x0F) ? 3 : 1;
    const DWORD pixels = Scan_Info.pixel_to_use;
    if (bits == 8) {
        for (DWORD p = 0; p < pixels; ++p) {
            const BYTE* in = data + 2 * p * channels;
            for (DWORD c = 0; c < channels; ++c)
                data[p * channels + c] = static_cast<BYTE>((DWORD{in[c]} + in[channels + c]) / 2);
        }
    } else {
        for (DWORD p = 0; p < pixels; ++p) {
            const BYTE* in = data + 4 * p * channels;
            for (DWORD c = 0; c < channels; ++c) {
                DWORD sum = DWORD{get_le16(in + 2 * c)} + get_le16(in + 2 * (channels + c));
                put_le16(data + 2 * (p * channels + c), static_cast<WORD>(sum / 2));
            }
        }
    }
    return 1;
}
