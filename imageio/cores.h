// How many processors this process may run on, for codecs that spread one picture over
// several threads.
#pragma once

// The processors of the process's affinity mask (at least 1; the machine's count when the
// mask cannot be read).
unsigned PvCoresAvailable();
