/*
 * Hands control to the application's run function and does nothing else.
 */
#include "app/app.hpp"

int main() { nuvek::app::run(); }
