// The handlers of the control codes, one per code. Each answers TRUE or FALSE and sets
// the platform's last-error value (see request.h).
#pragma once

#include "driver_record.h"
#include "request.h"

// Controller and device.
BOOL ControlVersion(Request& request);
BOOL ControlInit(DriverRecord& driver, Request& request);
BOOL ControlStatus(DriverRecord& driver, Request& request);
BOOL ControlClose(DriverRecord& driver, Request& request);
BOOL ControlBusOn(DriverRecord& driver, Request& request);
// Bus-on for the control code and the parameter: CAN_ERR_RESOURCE when the card is absent.
DWORD BusOnWord(DriverRecord& driver);

// Messages, through the caller's records whose addresses the request carries.
BOOL ControlRead(DriverRecord& driver, Request& request);
BOOL ControlReadTimed(DriverRecord& driver, Request& request);
BOOL ControlWrite(DriverRecord& driver, Request& request);
BOOL ControlReadMany(DriverRecord& driver, Request& request);
BOOL ControlWriteMany(DriverRecord& driver, Request& request);

// Parameters.
BOOL ControlSetParam(DriverRecord& driver, Request& request);
BOOL ControlGetParam(DriverRecord& driver, Request& request);
