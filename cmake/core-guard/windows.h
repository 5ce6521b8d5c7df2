#error "windows.h belongs to src/platform/windows/, never to src/core/"
