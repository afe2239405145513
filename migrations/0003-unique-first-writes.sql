-- One conversion row per chat and one live traffic-source row per chat and
-- bot, kept by the database itself (unique keys) instead of by named locks,
-- which a Galera cluster holds per node only. The service sees the keys at
-- start-up and then writes a chat's first row in one statement.
--
-- Safe to apply twice, and to apply while the service runs on its older,
-- locking path: the merge finds nothing the second time, the column and keys
-- are added only when missing. Should a duplicate arrive between the merge
-- and the key (the key's ALTER then fails on it), apply the file again.
--
-- What the merge does and what it cannot undo:
--   * aiChatBotConversions: a chat's rows become its first row (lowest id)
--     holding the sums of every counter; the other rows are deleted. The
--     counts are kept exactly; which row an increment went to is not.
--   * aiChatBotLogsSources: of a chat's live rows for one bot the first
--     stored (lowest id) stays live; the others are soft-deleted (deleted 1,
--     deletedBy -1, updated now), kept for reading. Their texts came from
--     the same first turn racing with itself; when they differ, only the
--     first one keeps counting. Rows soft-deleted before are left as they
--     are.
--
-- Soft deletion keeps its meaning: the key is on (chatId, chatBotId,
-- liveSource), and liveSource (generated, invisible to SELECT * and to
-- inserts without a column list) is 1 on a live row and NULL on a deleted
-- one; a unique key never compares NULLs, so a chat may have any number of
-- deleted rows and at most one live row, and after its row is soft-deleted
-- the next turn with a source stores a new one, as before.
--
-- MariaDB 10.11 or newer (ADD ... IF NOT EXISTS, invisible columns). With
-- chatId wider than 768 characters of utf8mb4 the keys need a prefix length.

SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED;

START TRANSACTION;

-- Holds the duplicated chats' rows, so that no increment lands on a row
-- between its sum being taken and its deletion.
-- (Into a variable: the file prints nothing.)
SELECT COUNT(*) INTO @duplicated_conversion_rows FROM aiChatBotConversions
WHERE chatId IN (SELECT chatId FROM aiChatBotConversions GROUP BY chatId HAVING COUNT(*) > 1)
FOR UPDATE;

UPDATE aiChatBotConversions k
JOIN (SELECT MIN(aiChatBotConversionsId) AS keepId,
             SUM(phone_number_clicks) AS phone, SUM(whatsapp_number_clicks) AS whatsapp,
             SUM(email_address_clicks) AS email, SUM(booking_button_clicks) AS booking,
             SUM(form_submit) AS form
      FROM aiChatBotConversions GROUP BY chatId HAVING COUNT(*) > 1) d
  ON k.aiChatBotConversionsId = d.keepId
SET k.phone_number_clicks = d.phone, k.whatsapp_number_clicks = d.whatsapp,
    k.email_address_clicks = d.email, k.booking_button_clicks = d.booking,
    k.form_submit = d.form;

DELETE c FROM aiChatBotConversions c
JOIN (SELECT chatId, MIN(aiChatBotConversionsId) AS keepId
      FROM aiChatBotConversions GROUP BY chatId HAVING COUNT(*) > 1) d
  ON c.chatId = d.chatId AND c.aiChatBotConversionsId <> d.keepId;

COMMIT;

ALTER TABLE aiChatBotConversions
  ADD UNIQUE KEY IF NOT EXISTS uq_aiChatBotConversions_chatId (chatId);

UPDATE aiChatBotLogsSources s
JOIN (SELECT chatId, chatBotId, MIN(aiChatBotLogsSourcesId) AS keepId
      FROM aiChatBotLogsSources WHERE deleted < 1
      GROUP BY chatId, chatBotId HAVING COUNT(*) > 1) d
  ON s.chatId = d.chatId AND s.chatBotId = d.chatBotId
 AND s.aiChatBotLogsSourcesId <> d.keepId AND s.deleted < 1
SET s.deleted = 1, s.deletedBy = -1, s.updated = UNIX_TIMESTAMP();

ALTER TABLE aiChatBotLogsSources
  ADD COLUMN IF NOT EXISTS liveSource TINYINT AS (IF(deleted < 1, 1, NULL)) PERSISTENT INVISIBLE;

ALTER TABLE aiChatBotLogsSources
  ADD UNIQUE KEY IF NOT EXISTS uq_aiChatBotLogsSources_live (chatId, chatBotId, liveSource);
