#include "tui/key_map.h"

namespace brelvox::tui {

const KeyMap& keys() {
  static const KeyMap k{
      .Quit = {{"q", "ctrl+c"}, "q", "quit"},
      .Back = {{"esc"}, "esc", "back"},
      .Confirm = {{"enter"}, "enter", "confirm"},
      .Submit = {{"s", "S", "ctrl+s"}, "s", "submit results"},
      .FinishWave = {{"s", "S", "ctrl+s"}, "s", "finish wave"},
      .NewMatch = {{"n", "N"}, "n", "new match"},
      .Rejoin = {{"r", "R"}, "r", "rejoin"},
      .Logout = {{"ctrl+l"}, "ctrl+l", "logout"},
      .Clear = {{"ctrl+u"}, "ctrl+u", "clear"},
      .ToggleEnv = {{"v", "V"}, "v", "env vars"},
      .CopyEnv = {{"c", "C"}, "c", "copy env"},
      .Help = {{"?"}, "?", "toggle help"},
      .Navigate = {{"up", "down", "j", "k"}, "j/k", "choose"},
      .Refresh = {{"r", "R"}, "r", "refresh"},
      .ReportStop = {{"1"}, "1", "report stop"},
      .ReportResume = {{"2"}, "2", "report resume"},
      .ReportContinue = {{"3"}, "3", "report continue"},
  };
  return k;
}

}  // namespace brelvox::tui
