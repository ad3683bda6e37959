// Every theme of the test support at once, for a test that uses most of them; a test that needs
// one or two includes those alone.
#pragma once

#include "support/certificates.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/process.h"
#include "support/report.h"
