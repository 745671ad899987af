// The privileged blessing tool, /usr/libexec/blesshelper (blessing_tool.h).

#include "platform/servicemanagement/blessing_tool.h"

int main(int argc, char** argv) {
  return kavrel::servicemanagement::runBlessingTool(argc, argv);
}
