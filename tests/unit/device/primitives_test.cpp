// Every device primitive, byte for byte; then the same exchanges refused at their
// acknowledgement and cut by a callback failure at each transfer in turn.
#include <gtest/gtest.h>

#include <functional>

#include "exchange.h"
#include "plugin_fixture.h"

namespace {

// Values count up from `first` and wrap at 256 through the BYTE cast, so each byte of a short
// block shows its position: numbered(42, 1) is 1, 2 ... 42.
Bytes numbered(size_t count, BYTE first)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = BYTE(first + i);
    return bytes;
}

// One table row. `script` queues the traffic the device expects and `run` makes the matching call,
// so the two must be edited together. Both are called several times per row, on a fresh scanner
// each time, so they must not carry state from one call to the next.
struct Primitive {
    const char* name;
    // Selects the row for the refusal test. It must be true exactly when the script holds a
    // command with an acknowledgement, since without one there is nothing to refuse and the call
    // would succeed.
    bool acked;
    std::function<void(Exchange&)> script;
    std::function<bool(Scanner&)> run;  // true when the call succeeded with the right data
    // Device start-up goes on when the settings read fails; its failures are tested apart.
    bool every_transfer_required = true;
};

std::vector<Primitive> primitives()
{
    return {
        {"GetExtStatus", false, [](Exchange& e) { e.status(0x12, 0x34); },
         [](Scanner& s) {
             // The buffer starts at zero, so a call that reports success without storing the reply
             // still fails the row.
             BYTE st[2] = {};
             return s.GetExtStatus(st) && st[0] == 0x12 && st[1] == 0x34;
         }},
        {"WaitReady", false, [](Exchange& e) { e.status(0x10); },
         [](Scanner& s) { return s.WaitReady() == 1; }},
        {"GetStatusByte", false, [](Exchange& e) { e.status(0x10, 0x02); },
         [](Scanner& s) {
             // The status bytes 0x10 and 0x02 come back combined in one byte, 0x12.
             BYTE b = 0;
             return s.GetStatusByte(&b) && b == 0x12;
         }},
        {"ReadScanParameters", false, [](Exchange& e) { e.dev(0x53, false).in(numbered(42, 1)); },
         [](Scanner& s) { return s.ReadScanParameters() && ESC_CMD.dwR_Main == 0x04030201; }},
        {"WriteScanParameters", true,
         [](Exchange& e) {
             // The parameter block is read before it is written: 42 bytes in, 42 bytes out, then a
             // closing 0x06 that answers the data rather than the command.
             e.dev(0x53, false).in(Bytes(42, 0)).dev(0x57, true).out(Bytes(42, 0)).in({0x06});
         },
         [](Scanner& s) { return s.WriteScanParameters() == 1; }},
        {"WriteByteAt", true,
         [](Exchange& e) {
             // The address goes out as three bytes, lowest first, so 0x37F822 becomes 22 F8 37,
             // with the data byte behind it.
             e.esc(0x20, true).out({0x22, 0xF8, 0x37, 0x5A}).in({0x06});
         },
         [](Scanner& s) { return s.WriteByteAt(0x37F822, 0x5A) == 1; }},
        {"WriteWordAt", true,
         [](Exchange& e) {
             // Only 24 address bits travel: 0x12345678 is sent as 78 56 34 and its top byte 0x12
             // is dropped. The word 0xBEEF follows as EF BE.
             e.esc(0x21, true).out({0x78, 0x56, 0x34, 0xEF, 0xBE}).in({0x06});
         },
         [](Scanner& s) { return s.WriteWordAt(0x12345678, 0xBEEF) == 1; }},
        {"WriteDwordAt", true,
         [](Exchange& e) {
             e.esc(0x22, true).out({0xEF, 0xCD, 0xAB, 0x44, 0x33, 0x22, 0x11}).in({0x06});
         },
         [](Scanner& s) { return s.WriteDwordAt(0xABCDEF, 0x11223344) == 1; }},
        {"ReadByteAt", true,
         [](Exchange& e) {
             e.esc(0x23, true).out({0x22, 0xF8, 0x37}).in({0x7E});
         },
         [](Scanner& s) {
             BYTE b = 0;
             return s.ReadByteAt(0x37F822, &b) && b == 0x7E;
         }},
        {"ReadWordAt", true,
         [](Exchange& e) {
             // The reply stays in wire order: CD AB lands as b[0] and b[1] and is not turned into
             // a WORD.
             e.esc(0x24, true).out({0x00, 0x01, 0x00}).in({0xCD, 0xAB});
         },
         [](Scanner& s) {
             BYTE b[2] = {};
             return s.ReadWordAt(0x100, b) && b[0] == 0xCD && b[1] == 0xAB;
         }},
        {"ReadDwordAt", true,
         [](Exchange& e) {
             // As with the writes, the top address byte 0xFF is dropped and 03 02 01 goes out.
             e.esc(0x25, true).out({0x03, 0x02, 0x01}).in({1, 2, 3, 4});
         },
         [](Scanner& s) {
             BYTE b[4] = {};
             return s.ReadDwordAt(0xFF010203, b) && b[0] == 1 && b[3] == 4;
         }},
        {"ReadStepCounter", true,
         [](Exchange& e) {
             // A dword read at the fixed address 0x37F844, but here the four bytes are assembled
             // lowest first into a number: 78 56 34 12 gives 0x12345678.
             e.esc(0x25, true).out({0x44, 0xF8, 0x37}).in({0x78, 0x56, 0x34, 0x12});
         },
         [](Scanner& s) { return s.ReadStepCounter() == 0x12345678u; }},
        {"DownloadTable", true,
         [](Exchange& e) {
             // The header is the table number 05, the address 0x02010800 in four bytes, lowest
             // first, and a three-byte length. The call counts words but the header counts bytes,
             // so 3 words give 06 00 00.
             e.dev(0x84, true)
                 .out({0x05, 0x00, 0x08, 0x01, 0x02, 0x06, 0x00, 0x00}, "table header")
                 .out({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00}, "table")
                 .in({0x06});
         },
         [](Scanner& s) {
             WORD table[3] = {0x1234, 0xABCD, 0x0001};
             return s.DownloadTable(5, 0x2010800, 3, table) == 1;
         }},
        {"UploadTable", true,
         [](Exchange& e) {
             // Same header layout as the download, but the caller's count is already in bytes: 4
             // goes out as 04 00 00, not doubled.
             e.dev(0x83, true)
                 .out({0x06, 0x56, 0x34, 0x12, 0x00, 0x04, 0x00, 0x00}, "table header")
                 .in({9, 8, 7, 6});
         },
         [](Scanner& s) {
             BYTE data[4] = {};
             return s.UploadTable(6, 0x123456, 4, data) && data[0] == 9 && data[3] == 6;
         }},
        {"ReadLampStatus", false, [](Exchange& e) { e.dev(0xA1, false).in({0xFF}); },
         [](Scanner& s) {
             // The device sends 0xFF and the caller gets 0x13, so only bits 0, 1 and 4 get
             // through.
             BYTE b = 0;
             return s.ReadLampStatus(&b) && b == 0x13;
         }},
        {"SetLamp", true, [](Exchange& e) { e.dev(0xA2, true).out({0x04}).in({0x06}); },
         [](Scanner& s) { return s.SetLamp(4) == 1; }},
        {"LampOn", true, [](Exchange& e) { e.dev(0xA2, true).out({0x01}).in({0x06}); },
         [](Scanner& s) { return s.LampOn() == 1; }},
        {"LampOff", true, [](Exchange& e) { e.dev(0xA2, true).out({0x00}).in({0x06}); },
         [](Scanner& s) { return s.LampOff() == 1; }},
        {"SelectLamp", true,
         [](Exchange& e) {
             // Lamp 1 is requested from the device as 0x04. The change is enclosed by two ready
             // checks, and the current lamp state is read before the new one is set.
             e.status(0x10)
                 .dev(0xA1, false)
                 .in({0x00})
                 .dev(0xA2, true)
                 .out({0x04})
                 .in({0x06})
                 .status(0x10);
         },
         [](Scanner& s) { return s.SelectLamp(1) == 1; }},
        {"StartPreImageScan", false, [](Exchange& e) { e.status(0x10).dev(0x48, false); },
         [](Scanner& s) { return s.StartPreImageScan() && Scan_Info.Scan_In_Progress; }},
        {"StartImageScan", false, [](Exchange& e) { e.status(0x10).dev(0x47, false); },
         [](Scanner& s) { return s.StartImageScan() && Scan_Info.Scan_In_Progress; }},
        {"LoadDeviceSettings", false, [](Exchange& e) { e.dev(0x53, false).in(Bytes(42, 0)); },
         [](Scanner& s) { return s.LoadDeviceSettings() == 1; }},
        {"DetectFeeder", false, [](Exchange& e) { e.status(0x10, 0x02); },
         [](Scanner& s) { return s.DetectFeeder() && s.Scanner_Model == 1; }},
        {"ResetDevice", true,
         [](Exchange& e) {
             // After the acknowledged reset come a settings read and two status reads. The closing
             // false in this row keeps it out of the test that fails each transfer, because the
             // call may still succeed after a failed settings read.
             e.esc(0x40, true).dev(0x53, false).in(Bytes(42, 0)).status(0x10).status(0x10);
         },
         [](Scanner& s) { return s.ResetDevice() == 1; }, false},
        {"SwitchMotor", true, [](Exchange& e) { e.dev(0x25, true).out({0x01}).in({0x06}); },
         [](Scanner& s) { return s.SwitchMotor(1) == 1; }},
    };
}

// The fixture's own set-up runs once per test, while each test loops over the whole table, so
// every row has to call restart() itself.
class Primitives : public PluginTest {
protected:
    // A new scanner object and clean globals, as after int_init.
    void restart()
    {
        // The order matters: the old plug-in is ended while the global pointers still refer to it,
        // and the globals are reset before the new objects are constructed.
        EndInterpreter();
        reset_plugin_globals();
        TheInterpreter = new Interpreter;
        TheScanner = new Scanner;
        TheUsbDriver = new UsbDriver;
    }
};

}  // namespace

TEST_F(Primitives, ByteExact)
{
    for (const Primitive& p : primitives()) {
        restart();
        // A device per row keeps unused script steps of a failing row from spilling into the next
        // one.
        ScriptedDevice dev;
        Exchange e(dev);
        p.script(e);
        EXPECT_TRUE(p.run(scanner())) << p.name;
        // done() also catches a call that returned success but left part of the scripted exchange
        // unused.
        EXPECT_TRUE(dev.done()) << p.name << "\n" << dev.report();
    }
}

TEST_F(Primitives, RefusedAcknowledgementFailsAndEndsTheExchange)
{
    for (const Primitive& p : primitives()) {
        if (!p.acked) continue;
        restart();
        ScriptedDevice dev;
        // The device now answers 0x15 where the acknowledgement belongs. done() must hold after
        // the failed call, so the steps a script chains behind the refused reply must not remain
        // expected.
        Exchange e(dev, 0x15);
        p.script(e);
        EXPECT_FALSE(p.run(scanner())) << p.name;
        EXPECT_TRUE(dev.done()) << p.name << "\n" << dev.report();
    }
}

TEST_F(Primitives, CallbackFailureAtAnyTransferFails)
{
    for (const Primitive& p : primitives()) {
        if (!p.every_transfer_required) continue;
        size_t transfers = 0;
        {
            // A clean run first counts the row's transfers. ASSERT stops the test here if that run
            // fails, since the count would then be meaningless.
            restart();
            ScriptedDevice dev;
            Exchange e(dev);
            p.script(e);
            ASSERT_TRUE(p.run(scanner())) << p.name;
            transfers = dev.transfers().size();
        }
        for (size_t k = 0; k < transfers; ++k) {
            restart();
            ScriptedDevice dev;
            Exchange e(dev);
            p.script(e);
            // The index is zero-based: with k = 2, transfers 0 and 1 pass, the third fails, and
            // exactly three may be recorded.
            dev.fail_at(k);
            EXPECT_FALSE(p.run(scanner())) << p.name << " failing transfer " << k;
            // ok() rather than done(): the steps behind the failed transfer are rightly still
            // unused.
            EXPECT_TRUE(dev.ok()) << p.name << " failing transfer " << k << "\n" << dev.report();
            EXPECT_EQ(dev.transfers().size(), k + 1)
                << p.name << ": went on after a failed transfer";
        }
    }
}
