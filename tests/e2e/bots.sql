-- Bots of the browser test (ids 9101-9102), usable from the local hosts.
SET NAMES utf8mb4;

REPLACE INTO accounts (accountsId, name, goodStanding, created, updated)
VALUES (9100, 'Browser Test Account', 1, UNIX_TIMESTAMP(), UNIX_TIMESTAMP());

REPLACE INTO aiChatBots (
  chatBotId, accountsId, botKey, name, agentName, greetingsMessage, systemMessage,
  customIcon, disablePoweredBy, useEmojis, language, status, allowedWebsites,
  email, contactNumber, whatsappNumber, linkedNightsbridgeBBID, companyInformation,
  formEmail, hideContactInformation, deleted, created, updated)
VALUES
  (9101, 9100, 'e2e-key-1', 'Seaside Stay', 'Seaside Stay Ltd',
   'Welcome to {company}! I am {botName}, ask me anything.', 'Be brief.',
   NULL, 0, 0, 'English', 'active', '["localhost", "127.0.0.1"]',
   '', '+27 21 555 0100', '+27 82 555 0100', '', 'A small guesthouse by the sea.',
   '', 0, 0, UNIX_TIMESTAMP(), UNIX_TIMESTAMP()),
  (9102, 9100, 'e2e-key-2', '<b>Bold</b> & <script>window.__pwned="name"</script>', 'Mark & Up',
   'Hi <img src=x onerror="window.__pwned=''greeting''"> from {company}', '',
   'javascript:window.__pwned="icon"', 1, 0, 'English', 'active', '["localhost", "127.0.0.1"]',
   '', '', '', '', '', '', 0, 0, UNIX_TIMESTAMP(), UNIX_TIMESTAMP());
