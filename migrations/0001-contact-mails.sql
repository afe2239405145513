-- One row per contact e-mail the service sent (or is sending) for a chat:
-- the per-chat hourly limit of contact e-mails counts these rows, so it holds
-- across every instance of the service and across restarts. Rows older than
-- an hour are no longer read and may be deleted at any time.
CREATE TABLE IF NOT EXISTS aiChatBotContactMails (
  aiChatBotContactMailsId BIGINT NOT NULL AUTO_INCREMENT,
  chatBotId BIGINT NOT NULL,
  chatId VARCHAR(255) NOT NULL,
  created BIGINT NOT NULL,
  PRIMARY KEY (aiChatBotContactMailsId),
  KEY idx_aiChatBotContactMails_chat (chatId, chatBotId, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
