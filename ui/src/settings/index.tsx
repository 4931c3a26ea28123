// Stands in until the settings view lands.
export function SettingsView({ onClose }: { onClose(): void }) {
  return (
    <section class="settings-placeholder" aria-label="设置">
      <h2>设置</h2>
      <button type="button" onClick={onClose}>返回</button>
    </section>
  );
}
