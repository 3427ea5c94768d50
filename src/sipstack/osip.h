#pragma once

// The osip headers every layer uses. osip's header-name table defines WARNING as a macro, which
// breaks glog's severity constants in any file that includes glog afterwards; nothing here uses it.
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#undef WARNING
