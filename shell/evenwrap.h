#pragma once

class QLabel;

namespace shell {

// Makes a wrapping label of plain text break its lines evenly: it is drawn at the narrowest width
// that needs no more lines than its own width, so a long hint never leaves a lone character on its
// last line, whatever the font; where it costs no extra line, lines break only between the numbered
// steps of the text ("1. ... 2. ..."). The label stays a plain QLabel with its own text.
void wrapEvenly(QLabel* label);

}  // namespace shell
