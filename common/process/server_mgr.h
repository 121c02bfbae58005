#pragma once

// Process resource settings of the worker.
class server_mgr {
public:
    // Raises the soft open-file limit to n + 200 (the hard limit too when lower).
    // Returns 0 on success or when nothing had to change, -1 on failure.
    static int chgFileNum(unsigned n);
};
