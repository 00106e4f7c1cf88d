// A member with its initial value at its declaration.
struct Counter {
    int count = 0;
};
