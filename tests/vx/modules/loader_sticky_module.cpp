// A module the host linker cannot unmap: a function-local static of an inline
// template is a unique symbol, which pins the module once loaded.
template <class T> int& stickyCounter() {
    static int count;
    return count;
}

extern "C" int loaderStickyEntry() { return ++stickyCounter<int>(); }
