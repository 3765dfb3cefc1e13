#include "app.h"

int main() { return app::run(); }
