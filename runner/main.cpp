#include "runner_app.h"

int main(int argc, char **argv)
{
    return wendloper::runner::runApplication(argc, argv);
}
