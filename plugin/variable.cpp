#include "variable.h"

stESC_CMD ESC_CMD;
stESC_CMD ESC_CMD_Saved;
stScanning_Param Current_Scanning_Param;
stScan_Info Scan_Info;
stTransfer_Info Transfer_Info;
stZoom_Info Zoom_Info;
stOrigin_Info Origin_Info;
stL2L_Info L2L_Info;
stBlack_Level Black_Level;
stAfe_Setting Afe_Setting;
stLight_Cal Light_Cal;
stMotor_Speed Motor_Speed;
stMotor_Control Motor_Control;
stScan_Image_Param Scan_Image_Param;
stImage_Offset Image_Offset;
stLight_Int_Cor Light_Int_Cor;
stCcd_Drive Ccd_Drive;
stShutter_Param Shutter_Param;
stEatt_Info Eatt_Info;

DWORD Led_Shutter_Time;
BYTE Adf_Acc_Count;
BYTE Adf_Dec_Count;
BYTE Adf_Low_Speed;
BOOL MSA_minus_main;

BYTE IC_K1;
BYTE IC_K2;
BYTE IC_K3;
BYTE IC_K4;
DWORD IC_Red_threshold;
DWORD IC_Green_threshold;
DWORD IC_Blue_threshold;
DWORD IC_Row;
