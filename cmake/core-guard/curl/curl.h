#error "curl belongs to src/platform/linux/, never to src/core/"
