// Whether specific-purpose memory is kept apart (the UEFI stub's option;
// true on every boot that did not pass through the stub).
#pragma once

extern "C" bool soft_reserve_enabled();
