// How many processors this process may run on, for codecs that spread one picture over
// several threads.
#pragma once

// The processors one picture may use: those of the process's affinity mask (the machine's
// count when the mask cannot be read) shared out among the files converted at once, at
// least 1. Several files at once and the threads inside each never ask for more than the
// processors there are.
unsigned PvCoresAvailable();
// How many files are converted at once (a batch run's workers; 1 outside a run).
void PvSetConcurrentPictures(unsigned count);
