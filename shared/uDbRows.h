#pragma once
// Rows of Commands, Users and Groups read into their records, the same way in
// both programs: columns found by name, NULL read as 0, empty, the zero time
// or false. A group's member ids come from GroupRef and are not read here.

#include <cstddef>

#include "Odbc.h"
#include "uKavreloUtils.h"

// Row `row` of a "SELECT * FROM Commands" result: every column but the last
// run's outcome (lastExecutionReturnVal), which the service never reads back.
TCommand CommandFromRow(const platform::odbc::Rows& rows, size_t row);
// Row `row` of a "SELECT * FROM Users" result.
TUser UserFromRow(const platform::odbc::Rows& rows, size_t row);
// Row `row` of a "SELECT * FROM Groups" result; userIds stays empty.
TGroup GroupFromRow(const platform::odbc::Rows& rows, size_t row);
