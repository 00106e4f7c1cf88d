// A 64-bit integer spelled the C99 way: the device's compiler knows only its own name.
long long Wide() { return 0; }
