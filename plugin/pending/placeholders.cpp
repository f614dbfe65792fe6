// Transitional: weak placeholders so that every state of the tree links while the
// modules land one by one. A real definition replaces its placeholder; this file goes
// once every module is in.
#include "scanner.h"

// Gives the linker a do-nothing definition of Scanner's member functions and of InitInterpreter,
// so that callers such as Transaction link before the real bodies exist. Each body ignores its
// arguments, touches no Scanner state and either returns 0 or returns nothing. Callers that test a
// BOOL result therefore take their failure path, while a void call passes unnoticed. The weak mark
// belongs on these definitions and not on the declarations in scanner.h: there it would make the
// real definitions weak too, and the linker would no longer have a strong one to prefer.
#define PLACEHOLDER __attribute__((weak))

// The definition in transaction.cpp is an ordinary strong one, so a program that links both
// objects gets that one and this body is dropped without a duplicate-symbol error. With this body
// alone, every host call is answered with 0 and Buffer is left as it came.
PLACEHOLDER BOOL Scanner::Transaction(LPBYTE, DWORD) { return 0; }
// A void handler has no way to report that it did nothing. If one is run for a Setting command,
// command_stage still moves on to RESULT_ACK and sends whatever ACK_TYPE already held.
PLACEHOLDER void Scanner::ESC_A(LPBYTE, BYTE) {}
PLACEHOLDER void Scanner::ESC_C(LPBYTE) {}
PLACEHOLDER void Scanner::ESC_D(LPBYTE) {}
PLACEHOLDER void Scanner::ESC_d(LPBYTE, BYTE) {}
PLACEHOLDER void Scanner::ESC_g(LPBYTE) {}
// A handler's 0 becomes the result of the host call, but the stage advances all the same:
// command_stage sets the next CommandType whether or not run succeeded.
PLACEHOLDER BOOL Scanner::ESC_N(LPBYTE) { return 0; }
PLACEHOLDER void Scanner::ESC_t(LPBYTE) {}
PLACEHOLDER void Scanner::ESC_Z(LPBYTE) {}
PLACEHOLDER void Scanner::ESC_0xCC(LPBYTE) {}
PLACEHOLDER BOOL Scanner::ESC_z(LPBYTE) { return 0; }
PLACEHOLDER void Scanner::ESC_R(LPBYTE, BYTE) {}
PLACEHOLDER BOOL Scanner::ESC_e(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_w() { return 0; }
PLACEHOLDER BOOL Scanner::FS_W(LPBYTE) { return 0; }
PLACEHOLDER void Scanner::Set_Max_Area(BYTE) {}
// 0 is the answer settings.h documents for an area that does not fit, so a caller using that rule
// refuses the area. As a class member this is a different symbol from the free function of the
// same name declared there; defining one does not replace the other.
PLACEHOLDER BYTE Scanner::Check_Scan_Area(DWORD, DWORD, DWORD, WORD, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_F(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0x21(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0x22(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0x3F(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_I(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_i(LPBYTE, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_S(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_f(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xDD(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::FS_I(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::FS_S(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::FS_F(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xC9(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xCA(LPBYTE) { return 0; }
// The LPBYTE, BYTE form is the one factory_stage needs for its handler pointer, where the BYTE is
// the plane taken from the factory entry. A pointer to a weak member resolves to whichever
// definition the linker kept, so such tables need no change when the real one arrives.
PLACEHOLDER BOOL Scanner::ESC_0xCB(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xD1(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xD2(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xD3(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xD8(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xD9(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xDA(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xDE(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xE1(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xE2(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xE5(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ESC_0xE6(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Lamp_Test_Plane(LPBYTE, BYTE, BOOL) { return 0; }
// The LPBYTE* is not written through, so the caller's pointer keeps its earlier value and must not
// be taken as a result after a 0.
PLACEHOLDER BOOL Scanner::Lamp_Test_Scan(LPBYTE*, BOOL) { return 0; }
PLACEHOLDER void Scanner::Drop_First_Line(LPBYTE, DWORD, WORD) {}
// Nothing is stored in the buffer. The same goes for the other reads below, so a caller has to
// test the result before it looks at the data.
PLACEHOLDER BOOL Scanner::ReadScanner(LPBYTE, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::WriteScanner(const BYTE*, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::DeviceCommand(BYTE, BOOL) { return 0; }
PLACEHOLDER BOOL Scanner::DeviceEscCommand(BYTE, BOOL) { return 0; }
// start_up tests this result before status[0], and the || stops at the 0, so its uninitialised
// status array is never read.
PLACEHOLDER BOOL Scanner::GetExtStatus(LPBYTE) { return 0; }
// command_stage discards this result on purpose, so a 0 here neither stops nor delays a request.
PLACEHOLDER BOOL Scanner::WaitReady() { return 0; }
// reply_header still writes STX and the length and then returns this 0, while Buffer[1] keeps the
// byte the host passed in. The stage goes on to DATA regardless.
PLACEHOLDER BOOL Scanner::GetStatusByte(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ReadScanParameters() { return 0; }
PLACEHOLDER BOOL Scanner::WriteScanParameters() { return 0; }
PLACEHOLDER BOOL Scanner::WriteByteAt(DWORD, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::WriteWordAt(DWORD, WORD) { return 0; }
PLACEHOLDER BOOL Scanner::WriteDwordAt(DWORD, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::ReadByteAt(DWORD, LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ReadWordAt(DWORD, LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ReadDwordAt(DWORD, LPBYTE) { return 0; }
// This 0 is a count and not a failure code; a caller cannot tell it from a real reading of zero.
PLACEHOLDER DWORD Scanner::ReadStepCounter() { return 0; }
PLACEHOLDER BOOL Scanner::DownloadTable(BYTE, DWORD, DWORD, LPWORD) { return 0; }
PLACEHOLDER BOOL Scanner::UploadTable(BYTE, DWORD, DWORD, LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::ReadLampStatus(LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::SetLamp(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::LampOn() { return 0; }
PLACEHOLDER BOOL Scanner::LampOff() { return 0; }
PLACEHOLDER BOOL Scanner::SelectLamp(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::StartPreImageScan() { return 0; }
PLACEHOLDER BOOL Scanner::StartImageScan() { return 0; }
PLACEHOLDER BOOL Scanner::LoadDeviceSettings() { return 0; }
PLACEHOLDER BOOL Scanner::DetectFeeder() { return 0; }
// A 0 makes start_up return before WriteUsageStamp and Init_Area_Limits, so the area limits are
// not set up on that path.
PLACEHOLDER BOOL Scanner::InitDevice() { return 0; }
PLACEHOLDER BOOL Scanner::ResetDevice() { return 0; }
// The one start-up step whose 0 is ignored: start_up carries on to Init_Area_Limits.
PLACEHOLDER BOOL Scanner::WriteUsageStamp() { return 0; }
PLACEHOLDER BOOL Scanner::SwitchMotor(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Resolution_Param(pstScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Read_Magnification() { return 0; }
PLACEHOLDER BOOL Scanner::Get_Origin(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Scan_Geometry(pstScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Motor_Ratio(pstScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Is_Single_Channel() { return 0; }
// The structure is passed by value, here and in the many stScanning_Param functions below, so
// scanner.h must supply the complete type; a forward declaration would not be enough to compile
// these definitions.
PLACEHOLDER void Scanner::Save_Scan_Settings(stESC_CMD) {}
PLACEHOLDER BOOL Scanner::Program_Scan(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Scan_Image_Param(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Light_Int_Cor(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Afe_Color(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Send_Ccd_Drive(BYTE, BYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Send_Ccd_Timing(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Send_Shutter(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Send_Scan_Image_Param() { return 0; }
PLACEHOLDER BOOL Scanner::Send_Image_Offset(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Send_Light_Int_Cor() { return 0; }
PLACEHOLDER BOOL Scanner::Send_Motor_Control() { return 0; }
PLACEHOLDER BOOL Scanner::Download_Shading_Table(DWORD, LPWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Download_Gamma_Table(BYTE, LPWORD) { return 0; }
// The result is a quantity, so 0 does not announce a failure. The same holds for
// Get_Line_Per_500ms, Gain_Factor and Gain_Step below.
PLACEHOLDER DWORD Scanner::Speed_From_Acc_Time(stScanning_Param, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Motor_Speed(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Motor_Control(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Set_Skip_Steps(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Make_Acc_Table(DWORD, BYTE, BYTE, BYTE, LPWORD, BOOL, BYTE, BOOL) { return 0; }
PLACEHOLDER BOOL Scanner::Move_Motor(DWORD, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Detect_Preview(stScanning_Param) { return 0; }
PLACEHOLDER void Scanner::Set_Usb_Data_Size(stScanning_Param) {}
PLACEHOLDER WORD Scanner::Get_Line_Per_500ms(DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Plan_Blocks(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Plan_Blocks(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Plan_Buffers(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Plan_Buffers(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Run_Calibration(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Reset_Afe() { return 0; }
PLACEHOLDER BOOL Scanner::Write_Afe(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Read_Afe() { return 0; }
PLACEHOLDER BOOL Scanner::Read_Preview_Afe() { return 0; }
PLACEHOLDER WORD Scanner::Gain_Factor(WORD) { return 0; }
PLACEHOLDER BYTE Scanner::Gain_Step(LPBYTE, DWORD, DWORD, DWORD, DWORD) { return 0; }
PLACEHOLDER void Scanner::Compute_Gain_Register(LPBYTE, DWORD, DWORD) {}
PLACEHOLDER BOOL Scanner::Adjust_Offset_Bit(BYTE, DWORD, WORD, BOOL) { return 0; }
PLACEHOLDER BOOL Scanner::Read_Light_Cal() { return 0; }
PLACEHOLDER BOOL Scanner::Led_Calibration(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Gain_Calibration(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Offset_Calibration(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Read_Cal_Lines(LPBYTE*, DWORD, BOOL) { return 0; }
PLACEHOLDER BOOL Scanner::Shading_Calibration(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Measure_Black_Level(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Capture_White_Table(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Capture_Black_Table(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Build_Shading_Table(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Analyse_Black_Table(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Analyse_White_Table(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Build_Gamma_Tables(stScanning_Param) { return 0; }
PLACEHOLDER void Scanner::Expand_Gamma(stScanning_Param, LPWORD, LPBYTE) {}
PLACEHOLDER BOOL Scanner::Check_Same_Gamma() { return 0; }
// With mode 0 a 0 leaves CommandType at IDLE, so the scan does not begin. With mode 1 or 2
// image_stage also falls back to IDLE, and the host's next call is read as a new command.
PLACEHOLDER BOOL Scanner::ESC_G(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::FS_G(LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Start_Scan(BOOL) { return 0; }
PLACEHOLDER BOOL Scanner::ADF_Start_Scan(BOOL) { return 0; }
// Transaction returns 0 on a CAN when this fails and stays in IDLE, so no RESULT_ACK is offered. A
// new image command sent while a scan is in progress is refused in the same way.
PLACEHOLDER BOOL Scanner::End_Scan(BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Cancel_Device_Scan() { return 0; }
PLACEHOLDER void Scanner::Free_Scan_Buffers() {}
PLACEHOLDER BOOL Scanner::Process_Host_Line(stScanning_Param, LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Get_Scan_Line(LPBYTE, BOOL) { return 0; }
PLACEHOLDER BOOL Scanner::Fill_Data_Buffer() { return 0; }
PLACEHOLDER BOOL Scanner::ADF_Fill_Data_Buffer() { return 0; }
PLACEHOLDER BOOL Scanner::Read_Scan_Block(LPBYTE, DWORD, DWORD, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::ADF_Read_Scan_Block(LPBYTE, DWORD, DWORD, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Process_Scan_Line(stScanning_Param, LPBYTE) { return 0; }
PLACEHOLDER void Scanner::L2L_Setup(stScanning_Param) {}
// Reports failure and allocates nothing, which agrees with the empty L2L_Free: there is nothing to
// release. Replace the two together, or memory taken by a real L2L_Alloc would not be given back.
PLACEHOLDER BOOL Scanner::L2L_Alloc() { return 0; }
PLACEHOLDER void Scanner::L2L_Free() {}
PLACEHOLDER void Scanner::L2L_Clear() {}
PLACEHOLDER void Scanner::L2L_Store(DWORD, LPBYTE) {}
PLACEHOLDER void Scanner::L2L_Store_16(DWORD, LPBYTE) {}
PLACEHOLDER void Scanner::L2L_Output(DWORD, LPBYTE, LPBYTE, BYTE) {}
PLACEHOLDER void Scanner::L2L_Output_16(DWORD, LPBYTE, LPBYTE, BYTE) {}
PLACEHOLDER void Scanner::L2L_Rotate() {}
PLACEHOLDER BOOL Scanner::Extract_Color(LPBYTE, DWORD, BYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Merge_To_Gray(stScanning_Param, DWORD, BYTE, LPBYTE, LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Threshold_To_Bits(DWORD, BYTE, LPBYTE, LPBYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Pixels_To_Planes(LPBYTE, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Pixels_To_Planes_16(LPBYTE, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::SW_Average(stScanning_Param, LPBYTE) { return 0; }
PLACEHOLDER DWORD Scanner::Sum_Words(const BYTE*, DWORD) { return 0; }
PLACEHOLDER BYTE Scanner::Max_Byte(const BYTE*, DWORD) { return 0; }
PLACEHOLDER void Scanner::Add_Bytes_To_Words(LPWORD, const BYTE*, DWORD) {}
PLACEHOLDER void Scanner::Add_Words_To_Dwords(LPDWORD, const BYTE*, DWORD) {}
// The destination is left untouched, not cleared, and no result says so; the same is true of the
// other void array routines around it.
PLACEHOLDER void Scanner::Divide_Words_To_Bytes(LPBYTE, const WORD*, DWORD, WORD) {}
PLACEHOLDER void Scanner::Divide_Dwords_To_Words(LPWORD, const DWORD*, DWORD, DWORD) {}
PLACEHOLDER void Scanner::Max_Words(LPWORD, const WORD*, DWORD) {}
PLACEHOLDER void Scanner::Max_Bytes(LPBYTE, const BYTE*, DWORD) {}
// Pairs with the empty Zoom_Free as L2L_Alloc does with L2L_Free.
PLACEHOLDER BOOL Scanner::Zoom_Alloc() { return 0; }
PLACEHOLDER BOOL Scanner::Zoom_Setup(stScanning_Param) { return 0; }
PLACEHOLDER BOOL Scanner::Zoom_Line(LPBYTE, DWORD, DWORD) { return 0; }
PLACEHOLDER void Scanner::Zoom_Free() {}
// The parameter list, one LPBYTE, six DWORD and five BYTE, must match scanner.h exactly. A member
// definition that matches no declaration in the class does not compile, so a changed signature
// there has to be changed here as well.
PLACEHOLDER BOOL Scanner::Image_Clean(LPBYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, BYTE, BYTE, BYTE, BYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Image_Clean_16(LPWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, BYTE, BYTE, BYTE, BYTE, BYTE) { return 0; }
// Where a caller takes the result as yes or no, 0 reads as no and not as an error, so it follows
// its ordinary other branch.
PLACEHOLDER BOOL Scanner::Is_Adf_Scan() { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Eject() { return 0; }
PLACEHOLDER BOOL Scanner::Is_Same_Page(stESC_CMD) { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Return_Carriage() { return 0; }
PLACEHOLDER BOOL Scanner::Get_Adf_Position(LPWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Move_To_Start(BYTE, DWORD) { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Mirror_Line(stScanning_Param, DWORD, BYTE, LPBYTE, BYTE) { return 0; }
PLACEHOLDER BOOL Scanner::Adf_Swap_Color(stScanning_Param, DWORD, BYTE, LPBYTE, BYTE) { return 0; }

#include "api/interpreter.h"
// A free function, so unlike the members it is not checked against a class: with other parameter
// types it would become a separate overload and leave the declared one undefined. The header is
// included first so that the definition takes the linkage declared there. Neither pointer argument
// is written, so a caller must not use the read and write entries after a 0.
PLACEHOLDER BOOL InitInterpreter(PmddRead*, PmddWrite*) { return 0; }
