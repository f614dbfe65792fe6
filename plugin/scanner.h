// The one scanner object. Its methods are grouped by the module that defines them; each
// module's .cpp defines its own group.
#pragma once

#include "platform/types.h"
#include "variable.h"

struct NoiseFilterRows;

class Scanner {
public:
    Scanner();
    ~Scanner();

    LPBYTE DataBuffer;       // scan and calibration capture buffer
    BOOL very_first_time;    // device start-up not yet done
    BYTE CommandType;        // transaction stage
    BYTE Command[2];         // prefix and code of the current host command
    BOOL Fatal_Error;
    BOOL ADF_Error;
    BOOL bADFSameGamma;
    BOOL bADFSameParam;
    LPBYTE* L1;              // line-to-line rings; only L1 is used
    LPBYTE* L2;
    LPBYTE* L3;
    LPBYTE* L4;
    LPBYTE* L5;
    LPBYTE* L6;
    BOOL Need_Warmup;
    BYTE Cancel_Warmup;      // bit 0x80: host asked to cut the warm-up short
    BYTE GammaTable[3][256];     // host gamma tables
    BYTE PreGammaTable[3][256];  // tables of the previous feeder page
    BYTE UserGamma_OE[3];
    WORD GammaTable_4096[3][4096];  // device gamma tables, 12-bit values
    LPWORD White_Table;
    LPWORD Black_Table;
    LPWORD Shading_Table;
    DWORD Shading_Table_byte_size;
    BYTE bE2PROM_data[4];
    WORD ADC_offset[3];
    BYTE ADC_gain[3];
    DWORD Buffer_Data_Len;   // device memory transfer length (ESC 0xD8)
    DWORD Buffer_address;    // device memory transfer address (ESC 0xD8)
    BYTE ACK_TYPE;           // result byte of a setting command
    DWORD m_max_area;
    DWORD s_max_area;
    DWORD actual_m_max_area;
    DWORD actual_s_max_area;
    BYTE Scanner_Model;      // 1 with a document feeder
    BOOL LastLine;
    BYTE FT_Color;           // plane of the factory transfers
    LPBYTE image_data;       // block image line; lamp-test image between plane transfers
    DWORD usb_data_size;     // largest single device read
    BOOL Cancel_Request;
    BOOL Error_Request;
    BYTE Last_Ext_Status[2];  // device status of the last read, used while scanning
    BOOL Shading_In_Device;   // a shading table of this session has reached the device
    LPBYTE work_line;         // the scan's scratch line for plane reordering and resampling
    DWORD work_line_bytes;
    NoiseFilterRows* noise_filter;  // the noise filter's working rows of the running image

    // Command transaction machine (interpreter/transaction.cpp)
    [[nodiscard]] BOOL Transaction(LPBYTE Buffer, DWORD Count);

    // Setting commands (interpreter/settings.cpp)
    void ESC_A(LPBYTE Buffer, BYTE Prefix);
    void ESC_C(LPBYTE Buffer);
    void ESC_D(LPBYTE Buffer);
    void ESC_d(LPBYTE Buffer, BYTE Prefix);
    void ESC_g(LPBYTE Buffer);
    BOOL ESC_N(LPBYTE Buffer);
    void ESC_t(LPBYTE Buffer);
    void ESC_Z(LPBYTE Buffer);
    void ESC_0xCC(LPBYTE Buffer);
    BOOL ESC_z(LPBYTE Buffer);
    void ESC_R(LPBYTE Buffer, BYTE Prefix);
    [[nodiscard]] BOOL ESC_e(LPBYTE Buffer, BYTE Prefix);
    BOOL ESC_w();
    [[nodiscard]] BOOL FS_W(LPBYTE Buffer);
    void Set_Max_Area(BYTE Prefix);
    void Init_Area_Limits();
    [[nodiscard]] BOOL Scan_Area_Ok();  // resolutions and area as the 32-bit setting commands accept them

    // Status and identity requests (interpreter/requests.cpp)
    [[nodiscard]] BOOL ESC_F(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0x21(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0x22(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0x3F(LPBYTE Buffer);
    BOOL ESC_I(LPBYTE Buffer);
    BOOL ESC_i(LPBYTE Buffer, DWORD Count);
    [[nodiscard]] BOOL ESC_S(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_f(LPBYTE Buffer);
    BOOL ESC_0xDD(LPBYTE Buffer);
    [[nodiscard]] BOOL FS_I(LPBYTE Buffer);
    [[nodiscard]] BOOL FS_S(LPBYTE Buffer);
    [[nodiscard]] BOOL FS_F(LPBYTE Buffer);

    // Maintenance and factory commands (interpreter/maintenance.cpp, interpreter/lamp_test.cpp)
    [[nodiscard]] BOOL ESC_0xC9(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xCA(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xCB(LPBYTE Buffer, BYTE Mode);
    [[nodiscard]] BOOL ESC_0xD1(LPBYTE Buffer, BYTE Mode);
    [[nodiscard]] BOOL ESC_0xD2(LPBYTE Buffer, BYTE Mode);
    [[nodiscard]] BOOL ESC_0xD3(LPBYTE Buffer, BYTE Mode);
    BOOL ESC_0xD8(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xD9(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xDA(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xDE(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xE1(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xE2(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xE5(LPBYTE Buffer);
    [[nodiscard]] BOOL ESC_0xE6(LPBYTE Buffer);
    [[nodiscard]] BOOL Lamp_Test_Plane(LPBYTE Buffer, BYTE Mode, BOOL Lamp_on);
    [[nodiscard]] BOOL Lamp_Test_Scan(LPBYTE* Buffer, BOOL Lamp_on);

    // Device transport and command set (device/transport.cpp, device/operations.cpp)
    // `step` names the operation behind the exchange in the diagnostics: the caller.
    [[nodiscard]] BOOL ReadScanner(LPBYTE Buffer, DWORD Count, const char* step = __builtin_FUNCTION());
    [[nodiscard]] BOOL WriteScanner(const BYTE* Buffer, DWORD Count, const char* step = __builtin_FUNCTION());
    [[nodiscard]] BOOL DeviceCommand(BYTE command, BOOL ack, const char* step = __builtin_FUNCTION());
    [[nodiscard]] BOOL DeviceEscCommand(BYTE command, BOOL ack, const char* step = __builtin_FUNCTION());
    // Acknowledged command, its payload, and the one reply byte nobody examines.
    [[nodiscard]] BOOL SendPayload(BYTE command, const BYTE* Payload, DWORD Count, const char* step = __builtin_FUNCTION());
    // Acknowledged command, its payload, and a reply of Reply_Count bytes.
    [[nodiscard]] BOOL SendPayloadForReply(BYTE command, const BYTE* Payload, DWORD Count, LPBYTE Reply,
                             DWORD Reply_Count, const char* step = __builtin_FUNCTION());
    [[nodiscard]] BOOL GetExtStatus(LPBYTE Buffer);
    [[nodiscard]] BOOL WaitReady();
    [[nodiscard]] BOOL GetStatusByte(LPBYTE Buffer);
    // The device's 42-byte scan parameter block as it stands.
    [[nodiscard]] BOOL ReadScanParameterBlock(LPBYTE Block);
    [[nodiscard]] BOOL ReadScanParameters();
    [[nodiscard]] BOOL WriteScanParameters();
    [[nodiscard]] BOOL WriteByteAt(DWORD Address, BYTE Value);
    [[nodiscard]] BOOL WriteWordAt(DWORD Address, WORD Value);
    [[nodiscard]] BOOL WriteDwordAt(DWORD Address, DWORD Value);
    [[nodiscard]] BOOL ReadByteAt(DWORD Address, LPBYTE Buffer);
    [[nodiscard]] BOOL ReadWordAt(DWORD Address, LPBYTE Buffer);
    [[nodiscard]] BOOL ReadDwordAt(DWORD Address, LPBYTE Buffer);
    DWORD ReadStepCounter();
    [[nodiscard]] BOOL DownloadTable(BYTE Table, DWORD Address, DWORD Size, const WORD* Data);
    // Bytes as they are, in one write rather than in pieces.
    [[nodiscard]] BOOL DownloadBytes(BYTE Table, DWORD Address, const BYTE* Data, DWORD Length);
    [[nodiscard]] BOOL UploadTable(BYTE Table, DWORD Address, DWORD Length, LPBYTE Data);
    [[nodiscard]] BOOL ReadLampStatus(LPBYTE Buffer);
    [[nodiscard]] BOOL SetLamp(BYTE data);
    [[nodiscard]] BOOL LampOn();
    [[nodiscard]] BOOL LampOff();
    [[nodiscard]] BOOL SelectLamp(BYTE TPU_Lamp);
    [[nodiscard]] BOOL StartPreImageScan();
    [[nodiscard]] BOOL StartImageScan();
    [[nodiscard]] BOOL Cancel_Device_Scan();
    [[nodiscard]] BOOL Get_Adf_Position(LPWORD pos);
    [[nodiscard]] BOOL LoadDeviceSettings();
    [[nodiscard]] BOOL DetectFeeder();
    [[nodiscard]] BOOL InitDevice();
    [[nodiscard]] BOOL ResetDevice();
    [[nodiscard]] BOOL WriteUsageStamp();
    [[nodiscard]] BOOL SwitchMotor(BYTE MotorType);
    // The move block of MOTOR_CONTROL_CMD with its configuration byte.
    [[nodiscard]] BOOL SendMotorControl(const stMotor_Control& Move, BYTE Config);

    // Front-end registers (device/front_end.cpp)
    [[nodiscard]] BOOL Write_Afe(BYTE SetType);
    [[nodiscard]] BOOL Read_Afe();
    [[nodiscard]] BOOL Read_Preview_Afe();

    // Scan geometry and pixel accounting (setup/geometry.cpp)
    [[nodiscard]] BOOL Set_Resolution_Param(pstScanning_Param Scanning_Param);
    [[nodiscard]] BOOL Read_Magnification();
    [[nodiscard]] BOOL Get_Origin(BYTE Option);
    [[nodiscard]] BOOL Set_Scan_Geometry(pstScanning_Param Scanning_Param);
    [[nodiscard]] BOOL Set_Motor_Ratio(pstScanning_Param Scanning_Param);
    [[nodiscard]] BOOL Is_Single_Channel();
    void Save_Scan_Settings(const stESC_CMD& Settings);

    // Device scan programming (setup/program.cpp)
    [[nodiscard]] BOOL Program_Scan(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Set_Scan_Image_Param(const stScanning_Param& Scanning_Param);
    BOOL Set_Light_Int_Cor(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Set_Afe_Color(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Send_Ccd_Drive(BYTE CCDClkType, BYTE bC_Data_Host);
    [[nodiscard]] BOOL Send_Ccd_Timing();
    [[nodiscard]] BOOL Send_Shutter(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Send_Scan_Image_Param();
    [[nodiscard]] BOOL Send_Image_Offset(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Send_Light_Int_Cor();
    [[nodiscard]] BOOL Send_Motor_Control();
    [[nodiscard]] BOOL Download_Shading_Table(const WORD* Table);
    [[nodiscard]] BOOL Download_Gamma_Table(BYTE color, const WORD* Table);
    // A preview corrects with the shading the device holds; while it holds none of this
    // session, a preview with shading on calibrates first and brings its own.
    [[nodiscard]] BOOL Preview_Calibrates();

    // Motor motion planning (setup/motion.cpp)
    DWORD Speed_From_Acc_Time(const stScanning_Param& Scanning_Param, DWORD Acc_Time);
    BOOL Set_Motor_Speed(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Set_Motor_Control(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Set_Skip_Steps(const stScanning_Param& Scanning_Param);
    BOOL Make_Acc_Table(DWORD Acc_Time, BYTE bTgSn, BYTE bTgRn, BYTE Motor_Drive_mode,
                        LPWORD Acc_Table, BOOL ADF, BYTE uStep_Mode, BOOL Acc);
    [[nodiscard]] BOOL Move_Motor(DWORD Skip, BYTE Type);
    [[nodiscard]] BOOL Detect_Preview(const stScanning_Param& Scanning_Param);

    // Block and buffer planning (setup/planning.cpp)
    void Set_Usb_Data_Size();
    BOOL Plan_Blocks(const stScanning_Param& Scanning_Param);
    BOOL Adf_Plan_Blocks(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Plan_Buffers();
    [[nodiscard]] BOOL Adf_Plan_Buffers();

    // Front-end and light calibration (calibration/afe.cpp)
    [[nodiscard]] BOOL Run_Calibration(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Reset_Afe();
    [[nodiscard]] BOOL Adjust_Offset_Bit(BYTE Color, DWORD aboc_value, WORD param, BOOL prevret);
    [[nodiscard]] BOOL Read_Light_Cal();
    [[nodiscard]] BOOL Led_Calibration(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Gain_Calibration(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Offset_Calibration(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Read_Cal_Lines(LPBYTE* Target, DWORD DataSize, BOOL Mem_Allocate);

    // Shading calibration (calibration/shading.cpp)
    [[nodiscard]] BOOL Shading_Calibration(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Measure_Black_Level(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Capture_White_Table(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Capture_Black_Table(const stScanning_Param& Scanning_Param);
    BOOL Build_Shading_Table();
    BOOL Analyse_Black_Table();
    BOOL Analyse_White_Table();

    // Gamma tables (setup/gamma.cpp)
    [[nodiscard]] BOOL Build_Gamma_Tables(const stScanning_Param& Scanning_Param);
    void Expand_Gamma(const stScanning_Param& Scanning_Param, LPWORD pwDest, LPBYTE pbSource);
    BOOL Check_Same_Gamma();

    // Scan transfer protocol (pipeline/transfer.cpp)
    [[nodiscard]] BOOL ESC_G(LPBYTE Buffer, BYTE Mode);
    [[nodiscard]] BOOL FS_G(LPBYTE Buffer, BYTE Mode);
    [[nodiscard]] BOOL Start_Scan(BOOL ESC_G_Scan);
    [[nodiscard]] BOOL ADF_Start_Scan(BOOL ESC_G_Scan);
    [[nodiscard]] BOOL End_Scan(BYTE mode);
    void Free_Scan_Buffers();
    // The scan's scratch line when it holds `bytes`, otherwise one from the heap that
    // Release_Work_Line gives back.
    LPBYTE Take_Work_Line(DWORD bytes);
    void Release_Work_Line(LPBYTE line);
    [[nodiscard]] BOOL Process_Host_Line(const stScanning_Param& Scanning_Param, LPBYTE Line);
    // Bytes the host's buffer must hold for the next ESC G (Prefix 0x1B) or FS G (0x1C)
    // header (Mode 1) or data block (Mode 2); 0 when the call transfers nothing. No side
    // effects: the dispatcher asks before it runs the mode and refuses a shorter Count.
    DWORD Scan_Transfer_Length(BYTE Prefix, BYTE Mode);

    // Device data reading and buffering (pipeline/reading.cpp)
    [[nodiscard]] BOOL Get_Scan_Line(LPBYTE Line, BOOL bADF_Scan);
    // The next raw line where it lies in the block buffer, or null; it stays there until
    // the next line is taken.
    LPBYTE Take_Scan_Line(BOOL bADF_Scan);
    [[nodiscard]] BOOL Fill_Data_Buffer();
    [[nodiscard]] BOOL ADF_Fill_Data_Buffer();
    [[nodiscard]] BOOL Read_Scan_Block(LPBYTE Block, DWORD line_to_read, DWORD byte_to_read,
                         DWORD byte_to_store);
    [[nodiscard]] BOOL ADF_Read_Scan_Block(LPBYTE Block, DWORD line_to_read, DWORD byte_to_read,
                             DWORD byte_to_store);

    // Block image pipeline and line-to-line alignment (pipeline/l2l.cpp)
    [[nodiscard]] BOOL Process_Scan_Line(const stScanning_Param& Scanning_Param, LPBYTE data);
    // The next pipeline line, and where it lies. With `out` null it is made as
    // Process_Scan_Line makes it, through `data`; otherwise raw lines are taken where they
    // lie in the block buffer, a colour line is aligned into `out`, and a single-channel
    // line is handed back in the block buffer. Only where one_pass_line() allows `out`.
    LPBYTE Pipeline_Line(const stScanning_Param& Scanning_Param, LPBYTE data, LPBYTE out);
    void L2L_Setup(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL L2L_Alloc();
    void L2L_Free();
    void L2L_Clear();
    void L2L_Store(DWORD byte, LPBYTE data);
    void L2L_Store_16(DWORD byte, LPBYTE data);
    void L2L_Output(DWORD byte, LPBYTE input, LPBYTE output, BYTE scan_type);
    void L2L_Output_16(DWORD byte, LPBYTE input, LPBYTE output, BYTE scan_type);
    void L2L_Rotate();

    // Pixel format conversion through the scan's work line (pipeline/conversion.cpp)
    [[nodiscard]] BOOL Pixels_To_Planes(LPBYTE data, DWORD pixel);
    [[nodiscard]] BOOL Pixels_To_Planes_16(LPBYTE data, DWORD pixel);
    [[nodiscard]] BOOL SW_Average(const stScanning_Param& Scanning_Param, LPBYTE data);

    // Main-scan magnification correction (pipeline/zoom.cpp)
    [[nodiscard]] BOOL Zoom_Alloc();
    BOOL Zoom_Setup(const stScanning_Param& Scanning_Param);
    [[nodiscard]] BOOL Zoom_Line(LPBYTE Buffer, DWORD dwA_Main_Host, DWORD byte_per_line);
    void Zoom_Free();

    // Noise-cleaning filter (pipeline/image_clean.cpp)
    [[nodiscard]] BOOL Image_Clean(LPBYTE NextRow, DWORD array_length, DWORD Red_threshold,
                     DWORD Green_threshold, DWORD Blue_threshold, DWORD Row, DWORD Height,
                     BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4);
    [[nodiscard]] BOOL Image_Clean_16(LPWORD NextRow, DWORD array_length, DWORD Red_threshold,
                        DWORD Green_threshold, DWORD Blue_threshold, DWORD Row, DWORD Height,
                        BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4);
    // Releases the filter's working rows of both variants. A scan that ends before the
    // filter's final row (a cancel, a failed line) would otherwise keep them until the next
    // image.
    void Image_Clean_Free();

    // Document feeder control (feeder/adf.cpp)
    [[nodiscard]] BOOL Is_Adf_Scan();
    [[nodiscard]] BOOL Adf_Eject();
    [[nodiscard]] BOOL Is_Same_Page(const stESC_CMD& Settings);
    [[nodiscard]] BOOL Adf_Return_Carriage();
    [[nodiscard]] BOOL Adf_Move_To_Start(DWORD step_moved);
};
