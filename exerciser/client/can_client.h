// The Test program's own client of the driver's control codes. Each function makes one
// request on the device file that the dialog's start-up opened and answers the driver's
// error-code word; a request the platform refuses answers CAN_ERR_NOVXD and leaves a line
// on the device's console.
//
// Called from the one user-interface thread; the functions share nothing but the device
// handle, written once before the first call.
#pragma once

#include "can_ioctl.h"
#include "can_message.h"
#include "windows.h"

// The device file "CAN1:", stored by the dialog's start-up; the client only reads it.
extern HANDLE g_hCanDevice;

// Initialises the controller with a bit-timing word (high byte BTR0, low byte BTR1).
DWORD CAN_Init(WORD wBTR0BTR1);
// Takes the oldest received message into *pMsg, or answers CAN_ERR_RCVQUEUEEMPTY.
DWORD CAN_Read(CanMessage *pMsg);
// Sends *pMsg (left unchanged).
DWORD CAN_Write(const CanMessage *pMsg);
// Resets the controller and the filter and mode parameters.
DWORD CAN_Close();
// The controller's status bits (several may be set).
DWORD CAN_Status();
// Fills textBuff (255 characters) with the driver's version text, zero-filled after it.
DWORD CAN_VersionInfo(LPTSTR textBuff);
// Sets a 32-bit parameter.
DWORD CAN_SetParam(DWORD dwParamType, DWORD dwValue);
// Names the event the driver signals for this client (CAN_PARAM_EVENTNAME).
DWORD CAN_SetParam(LPCTSTR lpszEventName);
// Reads a 32-bit parameter into *pValue.
DWORD CAN_GetParam(DWORD dwParamType, DWORD *pValue);
