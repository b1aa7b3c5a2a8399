// The shared library's own objects: none. Everything in it comes from the
// engine's static layers, linked whole (cmake/install.cmake).
