// The live clocks of the demo page: each message of the WebSocket /clock,
// and each event of the stream /clock/events, is the server's time. A lost
// WebSocket is tried again a few seconds later; an EventSource reconnects
// by itself.
(function () {
  "use strict";
  function show(element, time) {
    element.textContent = time;
    element.dateTime = time;
  }

  var socketClock = document.getElementById("clock");
  function connect() {
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    var ws = new WebSocket(scheme + location.host + "/clock");
    ws.onmessage = function (event) { show(socketClock, event.data); };
    ws.onclose = function () {
      socketClock.textContent = "reconnecting";
      setTimeout(connect, 5000);
    };
  }
  connect();

  var eventClock = document.getElementById("clock-events");
  var source = new EventSource("/clock/events");
  source.onmessage = function (event) { show(eventClock, event.data); };
})();
