#pragma once
// Every shared record and enumeration, for code that needs many of them.
#include "kit/models/AgentCatalog.h"
#include "kit/models/Agents.h"
#include "kit/models/Devices.h"
#include "kit/models/Files.h"
#include "kit/models/MediaRecords.h"
#include "kit/models/Network.h"
#include "kit/models/Streams.h"
#include "kit/models/Users.h"
#include "kit/models/WireError.h"
