// The live clock of the demo page: each message of the WebSocket /clock is
// the server's time; a lost connection is tried again a few seconds later.
(function () {
  "use strict";
  var shown = document.getElementById("clock");
  function connect() {
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    var ws = new WebSocket(scheme + location.host + "/clock");
    ws.onmessage = function (event) {
      shown.textContent = event.data;
      shown.dateTime = event.data;
    };
    ws.onclose = function () {
      shown.textContent = "reconnecting";
      setTimeout(connect, 5000);
    };
  }
  connect();
})();
