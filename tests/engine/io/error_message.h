#pragma once

#include "tests/support/error_of.h"

namespace io_test {

using test_support::error_of;

}  // namespace io_test
