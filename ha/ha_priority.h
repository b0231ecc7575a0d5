// ha/ha_priority.h — the storage web-API workers call into this library while a user waits, so their
// configuration and status reads run at raised priority: nice, I/O priority and out-of-memory
// adjustment are saved, raised for one library call and put back. Every other process is left alone.
#pragma once

#include <climits>

// 1 when HA runs and this process's command line starts with a storage worker's name, else 0.
int HACheckIfChangePriority();
// 1 when the out-of-memory value could be read (nice and I/O priority are always taken), else 0.
int HAGetPriority(int *nice, int *ioPrio, int *oomScoreAdj, int *oomAdj);
// INT_MIN for an oom value means "not known, do not write".
void HASetPriority(int nice, int ioPrio, int oomScoreAdj, int oomAdj);

// Raises the priority for its scope when this process is a storage worker and its values could be
// saved; the saved values come back on every path out of the scope.
class HAPriorityRaise {
public:
    HAPriorityRaise();
    ~HAPriorityRaise();
    HAPriorityRaise(const HAPriorityRaise &) = delete;
    HAPriorityRaise &operator=(const HAPriorityRaise &) = delete;
    bool raised() const { return raised_; }

private:
    int nice_ = 0;
    int ioPrio_ = 0;
    int oomScoreAdj_ = INT_MIN;
    int oomAdj_ = INT_MIN;
    bool raised_ = false;
};
