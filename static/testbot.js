// The test page: shows the widget for the chosen bot the way embed.js does
// on a website, and copies the embed snippet.
(function () {
  'use strict';
  var host = document.getElementById('tb-chat');
  if (host && window.VeltoChat) {
    window.VeltoChat.mount({
      botId: host.getAttribute('data-bot-id'),
      chatId: host.getAttribute('data-chat-id') || undefined,
      container: host,
    });
  }
  var copy = document.getElementById('tb-copy');
  if (copy) {
    copy.addEventListener('click', function () {
      var text = document.getElementById(copy.getAttribute('data-target')).textContent;
      var done = function () {
        copy.textContent = 'Copied';
        setTimeout(function () { copy.textContent = 'Copy snippet'; }, 1500);
      };
      if (navigator.clipboard) navigator.clipboard.writeText(text).then(done, function () {});
    });
  }
})();
